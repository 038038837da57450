#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

// The conformance data holds lone UTF-16 surrogates in \u escapes, which the JSON library refuses.
// Strings reach the parser and the patterns as USVString, where they are U+FFFD, so do the same.
inline std::string replace_lone_surrogate_escapes(const std::string& text) {
    const auto hex_at = [&](std::size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
            return -1;
        }
        return std::stoi(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] != 'u') {
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        const int unit = hex_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = hex_at(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += text.substr(i, 12);
                i += 12;
                continue;
            }
            out += "\\uFFFD";
            i += 6;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
            continue;
        }
        out += text.substr(i, 6);
        i += 6;
    }
    return out;
}

// Reads a file of the conformance data in tests/data.
inline nlohmann::json load_test_data(const std::string& name) {
    std::ifstream file(std::string(VELMORA_TESTDATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()));
}

} // namespace velmora::testing

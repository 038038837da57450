#pragma once

#include "core/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

// A Semantic Versioning 2.0.0 version.
//
// Its order is total and, unlike SemVer precedence, counts build metadata: without build
// metadata is lower than with it, and build identifiers compare like pre-release identifiers
// (all-digit ones by value and below the others). Two all-digit identifiers of equal value
// are ordered by length, so "1" < "01" < "001"; only identical versions compare equal.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Strict SemVer 2.0.0 syntax: no leading v, no surrounding blanks.
    static Result<SemVer> parse(std::string_view text);

    std::string to_string() const;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// Removes every leading lower-case letter v, as version texts from update services may carry.
std::string_view strip_leading_v(std::string_view text);

} // namespace velmora::update

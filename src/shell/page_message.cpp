/*
 * Checks the text of a page's call before the program acts on it, and builds the JSON that goes
 * back to the page. command_name_problem judges the name by itself; decode_page_args tests size,
 * text length and nesting in that order and only then parses the arguments. Both rely on
 * utf16_length to compare the text with the sender's count. The remaining functions wrap a result
 * or an event in the shape the page script reads, and to_page_json writes it out as text.
 */
#include "shell/page_message.hpp"

namespace velmora::shell {

namespace {

using Json = nlohmann::json;

// Reads a text without building a value: fails at the first container nested deeper than the
// cap, or at the first syntax error.
class NestingCheck final : public nlohmann::json_sax<Json> {
  public:
    // Tells a stop at the depth cap from a syntax error, since sax_parse returns false for both.
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool enter() {
        // The depth is raised before it is compared: with a cap of 64, the 64th open container
        // passes and the 65th stops the parse.
        if (++m_depth <= kMaxPageMessageDepth)
            return true;
        too_deep = true;
        return false;
    }
    bool leave() {
        --m_depth;
        return true;
    }

    // Containers open at this point of the text. It is not reset, so each parse needs a new
    // NestingCheck.
    std::size_t m_depth = 0;
};

std::string refusal(const std::string& command, const std::string& reason) {
    return "invalid args for command `" + command + "`: " + reason;
}

} // namespace

std::optional<std::size_t> utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    while (i < utf8.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        std::uint32_t code = 0;
        // Bytes 0x80 to 0xc1 and 0xf5 upwards match no branch, as none of them can begin a
        // well-formed sequence.
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xc2 && lead < 0xe0) {
            length = 2;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead < 0xf0) {
            length = 3;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead < 0xf5) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads the following bytes without a bounds check.
        if (i + length > utf8.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80)
                return std::nullopt;
            // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            code = (code << 6) | (byte(i + k) & 0x3f);
        }
        // Over-long forms, encoded surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
            (code >= 0xd800 && code <= 0xdfff))
            return std::nullopt;
        // A code point from 0x10000 up is a surrogate pair in UTF-16, so it counts as two units.
        units += code >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

std::optional<std::string> command_name_problem(const PageMessage& message) {
    if (message.command.size() > kMaxCommandNameBytes)
        return "a command name longer than " + std::to_string(kMaxCommandNameBytes) +
               " bytes is not allowed by the access policy";
    // Malformed text yields no length, which also differs from a count that is set; an unset count
    // skips the test.
    if (message.command_units && utf16_length(message.command) != message.command_units)
        return std::string("a command name that is not well-formed text is not allowed by the "
                           "access policy");
    return std::nullopt;
}

Result<nlohmann::json> decode_page_args(const PageMessage& message) {
    // Name and arguments share one cap: a 20-byte name leaves 1048556 bytes for the arguments.
    if (message.over_cap || message.command.size() + message.args.size() > kMaxPageMessageBytes)
        return make_error(refusal(message.command, "the message is larger than " +
                                                       std::to_string(kMaxPageMessageBytes) +
                                                       " bytes"));
    if (message.args_units && utf16_length(message.args) != message.args_units)
        return make_error(refusal(message.command, "the argument text is not well-formed"));
    NestingCheck check;
    // This pass builds no value, so text nested too deep is refused before one exists.
    const bool well_formed = Json::sax_parse(message.args, &check);
    if (check.too_deep)
        return make_error(
            refusal(message.command,
                    "nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels"));
    if (!well_formed)
        return make_error(refusal(message.command, "not a JSON text"));
    // The false turns exceptions off; a failed parse gives a discarded value instead.
    auto args = Json::parse(message.args, nullptr, false);
    if (args.is_discarded())
        return make_error(refusal(message.command, "not a JSON text"));
    return args;
}

nlohmann::json page_outcome(const Result<nlohmann::json>& outcome) {
    if (outcome)
        return Json{{"ok", true}, {"value", outcome.value()}};
    return Json{{"ok", false}, {"error", outcome.error().message}};
}

nlohmann::json page_reply(const nlohmann::json& id, const Result<nlohmann::json>& outcome) {
    Json reply = page_outcome(outcome);
    reply["id"] = id;
    return Json{{kPageReplyMember, std::move(reply)}};
}

nlohmann::json page_event(std::uint64_t handler, const std::string& event,
                          const std::string& payload_json) {
    // The payload stays a string inside the JSON, so the page has to parse it separately.
    return Json{
        {kPageEventMember, {{"handler", handler}, {"event", event}, {"payload", payload_json}}}};
}

std::string to_page_json(const nlohmann::json& value) {
    // Without the replace handler, dump would throw on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace velmora::shell

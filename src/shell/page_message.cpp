#include "shell/page_message.hpp"

namespace velmora::shell {

namespace {

using Json = nlohmann::json;

// Reads a text without building a value: fails at the first container nested deeper than the
// cap, or at the first syntax error.
class NestingCheck final : public nlohmann::json_sax<Json> {
  public:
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
        if (++m_depth <= kMaxPageMessageDepth)
            return true;
        too_deep = true;
        return false;
    }
    bool leave() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
};

std::string refusal(const std::string& command, const std::string& reason) {
    return "invalid args for command `" + command + "`: " + reason;
}

} // namespace

Result<nlohmann::json> decode_page_args(const PageMessage& message) {
    if (message.over_cap || message.command.size() + message.args.size() > kMaxPageMessageBytes)
        return make_error(refusal(message.command, "the message is larger than " +
                                                       std::to_string(kMaxPageMessageBytes) +
                                                       " bytes"));
    NestingCheck check;
    const bool well_formed = Json::sax_parse(message.args, &check);
    if (check.too_deep)
        return make_error(
            refusal(message.command,
                    "nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels"));
    if (!well_formed)
        return make_error(refusal(message.command, "not a JSON text"));
    auto args = Json::parse(message.args, nullptr, false);
    if (args.is_discarded())
        return make_error(refusal(message.command, "not a JSON text"));
    return args;
}

std::string to_page_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace velmora::shell

/*
 * Turns the text of a placement file into a cache of window placements and back. Reading is a
 * single pass: the JSON library reports each token to a reader that moves through a small set of
 * states, collects one window at a time and puts it in the cache when its object or array closes.
 * A window may be written as an object with named members or as an array of values in fixed order,
 * and both forms end in the same range checks. The first failure stops the parse, and the cache
 * built so far is then not handed out. Writing produces the object form.
 */
#include "placement/placement_file.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>

namespace velmora::placement {

namespace {

using json = nlohmann::json;

// The position in this table is the member's index everywhere below: the slot in m_seen, the place
// in the array form, and the type that store() expects (0 and 1 unsigned, 2 to 5 signed, 6 to 9
// boolean). Reordering it changes how array files are read and must be matched in store().
constexpr std::array<const char*, 10> kMemberOrder = {
    members::kWidth,     members::kHeight,     members::kX,         members::kY,
    members::kPrevX,     members::kPrevY,      members::kMaximized, members::kVisible,
    members::kDecorated, members::kFullscreen,
};

std::optional<std::size_t> member_index(const std::string& name) {
    for (std::size_t i = 0; i < kMemberOrder.size(); ++i) {
        if (name == kMemberOrder[i])
            return i;
    }
    return std::nullopt;
}

// Builds the cache straight from parser events, which lets it see what a finished JSON value no
// longer shows: a member repeated inside one window's object.
class PlacementReader final : public json::json_sax_t {
  public:
    // Moves the cache out, so it is called once, after a parse that succeeded.
    PlacementCache take() { return std::move(m_cache); }
    const std::string& failure() const { return m_failure; }

    // A null passes as the value of an unknown member, but store() refuses it for a known one.
    bool null() override { return scalar(Scalar::Other, 0, 0, false); }
    bool boolean(bool value) override { return scalar(Scalar::Boolean, 0, 0, value); }
    bool number_integer(number_integer_t value) override {
        return scalar(Scalar::Signed, value, 0, false);
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar(Scalar::Unsigned, 0, value, false);
    }
    // A number written with a fraction or exponent lands here even when it is whole, so a width of
    // 800.0 is refused. So does an integer too large for 64 bits.
    bool number_float(number_float_t, const string_t&) override {
        return scalar(Scalar::Other, 0, 0, false);
    }
    bool string(string_t&) override { return scalar(Scalar::Other, 0, 0, false); }
    bool binary(binary_t&) override { return scalar(Scalar::Other, 0, 0, false); }

    bool start_object(std::size_t) override {
        switch (m_state) {
        case State::Start:
            m_state = State::Top;
            return true;
        case State::WindowValue:
            begin_window(State::InObject);
            return true;
        case State::InObject:
            // A known member takes a scalar, while an unknown one may hold any nested value, which
            // is skipped up to its closing bracket.
            if (m_pending >= 0)
                return fail("a placement member holds an object");
            m_state = State::Skipping;
            m_skip_depth = 1;
            return true;
        case State::Skipping:
            ++m_skip_depth;
            return true;
        default:
            return fail("unexpected object");
        }
    }

    bool key(string_t& name) override {
        switch (m_state) {
        case State::Top:
            m_label = name;
            m_state = State::WindowValue;
            return true;
        case State::InObject: {
            auto index = member_index(name);
            if (!index) {
                m_pending = -1;
                return true;
            }
            // The mark is set when the value is stored, and a value always comes between two keys,
            // so a repeat is caught here. Unknown members may repeat.
            if (m_seen[*index])
                return fail("member \"" + name + "\" given twice");
            m_pending = static_cast<int>(*index);
            return true;
        }
        case State::Skipping:
            return true;
        default:
            return fail("unexpected key");
        }
    }

    bool end_object() override {
        switch (m_state) {
        case State::Top:
            m_state = State::Done;
            return true;
        case State::InObject:
            return end_window();
        case State::Skipping:
            return end_skipped();
        default:
            return fail("unexpected end of object");
        }
    }

    bool start_array(std::size_t) override {
        switch (m_state) {
        case State::WindowValue:
            begin_window(State::InArray);
            return true;
        case State::InObject:
            if (m_pending < 0) {
                m_state = State::Skipping;
                m_skip_depth = 1;
                return true;
            }
            return fail("a placement member holds an array");
        case State::Skipping:
            ++m_skip_depth;
            return true;
        default:
            return fail("unexpected array");
        }
    }

    bool end_array() override {
        switch (m_state) {
        case State::InArray:
            return end_window();
        case State::Skipping:
            return end_skipped();
        default:
            return fail("unexpected end of array");
        }
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

  private:
    // The path is Start, Top, WindowValue, then InObject or InArray, and back to Top for the next
    // label; closing the outer object gives Done. Skipping is entered from InObject and returns
    // there.
    enum class State { Start, Top, WindowValue, InObject, InArray, Skipping, Done };
    enum class Scalar { Boolean, Signed, Unsigned, Other };

    // Clears everything kept per window, so that no value or seen mark of the previous window can
    // stand in for a missing one.
    void begin_window(State state) {
        m_state = state;
        m_record = WindowPlacement{};
        m_seen.fill(false);
        m_count = 0;
        m_pending = -1;
    }

    bool end_window() {
        // Catches a short array, such as one of nine values; an eleventh value is already refused
        // in scalar().
        if (m_state == State::InArray && m_count != kMemberOrder.size())
            return fail("a placement array must hold ten values");
        for (std::size_t i = 0; i < m_seen.size(); ++i) {
            if (!m_seen[i])
                return fail(std::string("member \"") + kMemberOrder[i] + "\" missing");
        }
        // A label given twice keeps its later value.
        m_cache[m_label] = m_record;
        m_state = State::Top;
        return true;
    }

    // Objects and arrays share one depth counter, since the parser itself checks that brackets
    // match. For an unknown member holding {"a":[1]} the depth goes 1, 2, 1, 0, and reading of the
    // window resumes.
    bool end_skipped() {
        if (--m_skip_depth == 0) {
            m_state = State::InObject;
            m_pending = -1;
        }
        return true;
    }

    // Every scalar event ends here. A window whose value is a bare scalar, such as "main": 5,
    // falls to the default case and fails.
    bool scalar(Scalar kind, int64_t signed_value, uint64_t unsigned_value, bool flag) {
        switch (m_state) {
        case State::InObject:
            if (m_pending < 0)
                return true; // an unknown member, dropped whatever its value
            if (!store(static_cast<std::size_t>(m_pending), kind, signed_value, unsigned_value,
                       flag))
                return false;
            m_pending = -1;
            return true;
        case State::InArray:
            if (m_count >= kMemberOrder.size())
                return fail("a placement array must hold ten values");
            return store(m_count++, kind, signed_value, unsigned_value, flag);
        case State::Skipping:
            return true;
        default:
            return fail("unexpected value");
        }
    }

    bool store(std::size_t index, Scalar kind, int64_t signed_value, uint64_t unsigned_value,
               bool flag) {
        m_seen[index] = true;
        const std::string name = kMemberOrder[index];
        if (index < 2) {
            // The parser reports every integer without a minus sign as unsigned.
            if (kind != Scalar::Unsigned)
                return fail(name + " must be an unsigned integer");
            if (unsigned_value > std::numeric_limits<uint32_t>::max())
                return fail(name + " is out of range");
            auto value = static_cast<uint32_t>(unsigned_value);
            (index == 0 ? m_record.width : m_record.height) = value;
            return true;
        }
        // Coordinates may be negative: -5 arrives as signed and 5 as unsigned. The unsigned value
        // is compared before the cast, so 3000000000 is refused here, while -3000000000 is caught
        // by the range check below.
        if (index < 6) {
            int64_t value = 0;
            if (kind == Scalar::Signed) {
                value = signed_value;
            } else if (kind == Scalar::Unsigned &&
                       unsigned_value <=
                           static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                value = static_cast<int64_t>(unsigned_value);
            } else if (kind == Scalar::Unsigned) {
                return fail(name + " is out of range");
            } else {
                return fail(name + " must be an integer");
            }
            if (value < std::numeric_limits<int32_t>::min() ||
                value > std::numeric_limits<int32_t>::max())
                return fail(name + " is out of range");
            // Must list the fields in table order from index 2 on: index 4 picks targets[2],
            // prev_x.
            int32_t* targets[] = {&m_record.x, &m_record.y, &m_record.prev_x, &m_record.prev_y};
            *targets[index - 2] = static_cast<int32_t>(value);
            return true;
        }
        if (kind != Scalar::Boolean)
            return fail(name + " must be true or false");
        bool* targets[] = {&m_record.maximized, &m_record.visible, &m_record.decorated,
                           &m_record.fullscreen};
        *targets[index - 6] = flag;
        return true;
    }

    // Returning false makes the parser stop. The first message is kept, as it names the cause.
    bool fail(std::string message) {
        if (m_failure.empty())
            m_failure = std::move(message);
        return false;
    }

    State m_state = State::Start;
    PlacementCache m_cache;
    std::string m_label;
    WindowPlacement m_record;
    std::array<bool, 10> m_seen{};
    std::size_t m_count = 0;
    int m_pending = -1; // member index awaiting its value, -1 for an unknown member
    std::size_t m_skip_depth = 0;
    std::string m_failure;
};

nlohmann::ordered_json placement_to_json(const WindowPlacement& p) {
    // Insertion-ordered so the members come out in the documented order.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[members::kWidth] = p.width;
    out[members::kHeight] = p.height;
    out[members::kX] = p.x;
    out[members::kY] = p.y;
    out[members::kPrevX] = p.prev_x;
    out[members::kPrevY] = p.prev_y;
    out[members::kMaximized] = p.maximized;
    out[members::kVisible] = p.visible;
    out[members::kDecorated] = p.decorated;
    out[members::kFullscreen] = p.fullscreen;
    return out;
}

} // namespace

Result<PlacementCache> parse_placement_file(std::string_view text) {
    // The JSON library would quietly skip a byte-order mark; the format has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return make_error("unexpected byte-order mark");
    PlacementReader reader;
    bool ok = false;
    try {
        // The last two arguments make anything after the closing brace an error and disallow
        // comments. Empty text fails too; an empty cache is "{}".
        ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true,
                             false);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
    if (!ok)
        return make_error(reader.failure().empty() ? "invalid placement file" : reader.failure());
    return reader.take();
}

std::string serialize_placement_file(const PlacementCache& cache) {
    // Made an object explicitly, because an untouched JSON value would be written as null for an
    // empty cache.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, placement] : cache)
        document[label] = placement_to_json(placement);
    // Labels come from windows, not from users, but a label that is not valid UTF-8 must still
    // not abort the save.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace velmora::placement

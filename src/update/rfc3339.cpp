/*
 * Parses RFC 3339 text strictly and converts the result to Unix seconds. parse_rfc3339 moves a
 * Reader from left to right and fills a DateTime with the local time as written plus its offset in
 * minutes. The date and time ranges are checked only after the whole text has the right shape, so
 * 2024-13-01x is reported as invalid rather than out of range. unix_seconds checks nothing itself
 * and relies on those ranges.
 */
#include "update/rfc3339.hpp"

namespace velmora::update {
namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day last: January and February belong to the
    // year before.
    y -= m <= 2;
    // Rounds down for negative years too. January of year 0000 gives y = -1, era -1 and yoe 399,
    // so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos >= m_text.size(); }

    // Exactly `count` ASCII digits.
    Result<int> digits(size_t count) {
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (at_end())
                return make_error(kTooShort);
            const char c = m_text[m_pos];
            if (c < '0' || c > '9')
                return make_error(kInvalid);
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }

    Result<void> expect(char wanted, char alternative = '\0') {
        if (at_end())
            return make_error(kTooShort);
        const char c = m_text[m_pos];
        if (c != wanted && (alternative == '\0' || c != alternative))
            return make_error(kInvalid);
        ++m_pos;
        return success();
    }

    bool next_is(char c) const { return !at_end() && m_text[m_pos] == c; }
    // Does no bounds check: callers must rule out at_end() first.
    char take() { return m_text[m_pos++]; }

  private:
    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace

std::int64_t DateTime::unix_seconds() const {
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is how far local time runs ahead of UTC, so it is subtracted:
    // 1970-01-01T01:00:00+01:00 gives 0. The fraction is not counted.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
    Reader in(text);
    DateTime out;
    out.text = std::string(text);

    VELMORA_TRY(out.year, in.digits(4));
    VELMORA_TRY(in.expect('-'));
    VELMORA_TRY(out.month, in.digits(2));
    VELMORA_TRY(in.expect('-'));
    VELMORA_TRY(out.day, in.digits(2));
    VELMORA_TRY(in.expect('T', 't'));
    VELMORA_TRY(out.hour, in.digits(2));
    VELMORA_TRY(in.expect(':'));
    VELMORA_TRY(out.minute, in.digits(2));
    VELMORA_TRY(in.expect(':'));
    VELMORA_TRY(out.second, in.digits(2));

    if (in.next_is('.')) {
        in.take();
        while (!in.at_end() && !in.next_is('Z') && !in.next_is('z') && !in.next_is('+') &&
               !in.next_is('-')) {
            const char c = in.take();
            if (c < '0' || c > '9')
                return make_error(kInvalid);
            out.fraction += c;
        }
        // A dot needs at least one digit after it: text ending at the dot is too short, while ".Z"
        // is invalid.
        if (out.fraction.empty())
            return make_error(in.at_end() ? kTooShort : kInvalid);
    }

    if (in.at_end())
        return make_error(kTooShort);
    const char zone = in.take();
    if (zone == 'Z' || zone == 'z') {
        out.offset_minutes = 0;
    } else if (zone == '+' || zone == '-') {
        VELMORA_TRY(const int offset_hour, in.digits(2));
        VELMORA_TRY(in.expect(':'));
        VELMORA_TRY(const int offset_minute, in.digits(2));
        if (offset_hour > 23 || offset_minute > 59)
            return make_error(kOutOfRange);
        const int minutes = offset_hour * 60 + offset_minute;
        out.offset_minutes = zone == '+' ? minutes : -minutes;
    } else {
        return make_error(kInvalid);
    }
    if (!in.at_end())
        return make_error(kTooLong);

    // The month is tested before days_in_month runs, because that function uses it as an array
    // index.
    if (out.month < 1 || out.month > 12 || out.day < 1 ||
        out.day > days_in_month(out.year, out.month) || out.hour > 23 || out.minute > 59 ||
        out.second > 60)
        return make_error(kOutOfRange);
    // The added 1440 keeps the remainder from being negative: 00:59:60+01:00 gives 59 - 60 = -1,
    // which wraps to 1439, or 23:59 UTC, and is accepted.
    if (out.second == 60) {
        // Leap seconds are inserted at the end of a UTC day only.
        const int utc_minutes =
            ((out.hour * 60 + out.minute - out.offset_minutes) % 1440 + 1440) % 1440;
        if (utc_minutes != 23 * 60 + 59)
            return make_error(kOutOfRange);
    }
    return out;
}

} // namespace velmora::update

#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::update {

// An RFC 3339 date-time as written, with its parts checked.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;         // 60 only for a leap second at 23:59:60 UTC
    std::string fraction;   // the digits after the point, if any
    int offset_minutes = 0; // east of UTC; "Z" is 0
    std::string text;       // the input, unchanged

    // Seconds since 1970-01-01T00:00:00Z, leap seconds folded into the next second.
    std::int64_t unix_seconds() const;
};

// Accepts "full-date T full-time" of RFC 3339, T and Z in either case. A leap second is
// accepted only where one can occur: at 23:59:60 once the offset is taken away.
Result<DateTime> parse_rfc3339(std::string_view text);

} // namespace velmora::update

// The text form of a Unix time in milliseconds, the one every record and
// event of the desktop writes: "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC.
//
// The calendar is the proleptic Gregorian one, computed from the day count
// alone (no tables, no time-zone database, no C library call that might
// consult the environment), so the text is the same on every machine.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::common {

// Year, month, day, hour, minute, second, millisecond, zero-padded to 4, 2,
// 2, 2, 2, 2 and 3 digits; a year past 9999 takes the digits it needs.
// 0 gives "1970-01-01T00:00:00.000Z".
std::string format_epoch_ms(std::uint64_t unix_ms);

// The UTC calendar date alone, "YYYY-MM-DD" (a year past 9999 takes the
// digits it needs). Ten characters stay in the string's own storage, so the
// retention writer can date every event without allocating.
std::string format_utc_date(std::uint64_t unix_ms);

}  // namespace quarnel::common

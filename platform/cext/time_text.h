// The time text of the platform's displays: a millisecond timestamp as local
// time, "%a %Y-%m-%d %H:%M:%S" followed by ":%03d" and the milliseconds, or
// "N.A" for 0. One rendering for the trace library's show and every command
// that shows record or trace times, so that they read alike. Internal C++,
// linked statically (not part of libcext's exported interface).
#ifndef CEXT_TIME_TEXT_H
#define CEXT_TIME_TEXT_H

#include <cstddef>
#include <cstdint>

namespace cext {

// The size of the buffer the commands render into.
constexpr size_t kTimeTextSize = 64;

// Renders ms into out (kTimeTextSize bytes, always NUL-terminated) and returns
// out. The milliseconds are taken as a signed 64-bit count, split truncating
// into seconds and a rest. A time that local time cannot show gives "N.A".
char *time_text(int64_t ms, char (&out)[kTimeTextSize]) noexcept;

} // namespace cext

#endif

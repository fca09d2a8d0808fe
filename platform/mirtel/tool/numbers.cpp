/* Number parsing by hand rather than strtoull, which accepts leading spaces,
 * a sign on unsigned numbers and empty digit strings. */
#include "numbers.h"

namespace mirtel_tool {
namespace {

// Turns text into 64-bit words, writing the result only once the whole text has passed.
// parse_integer takes off a minus sign and leaves the digits to parse_unsigned, so "-0x10" works
// too.
int digit_value(char c, unsigned base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

} // namespace

bool parse_unsigned(const char *text, uint64_t &out)
{
    if (text == nullptr) return false;
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0') return false;
    uint64_t n = 0;
    for (; *text != '\0'; ++text) {
        const int d = digit_value(*text, base);
        // Tested before multiplying, so n never wraps: after 1844674407370955161 in decimal, a 5
        // gives UINT64_MAX and a 6 is refused.
        if (d < 0 || n > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
        n = n * base + static_cast<uint64_t>(d);
    }
    out = n;
    return true;
}

bool parse_integer(const char *text, uint64_t &out)
{
    if (text == nullptr) return false;
    if (text[0] != '-') return parse_unsigned(text, out);
    uint64_t magnitude = 0;
    if (!parse_unsigned(text + 1, magnitude) || magnitude > (uint64_t{1} << 63)) return false;
    // Negated in unsigned arithmetic, which is defined even for 2^63; 1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    out = ~magnitude + 1;
    return true;
}

} // namespace mirtel_tool

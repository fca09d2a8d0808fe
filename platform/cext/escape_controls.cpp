/* The one escaping of outside text for terminals (cext.h). A byte is copied
 * only when it is printable ASCII or part of a well-formed UTF-8 character
 * that is not a C1 control; everything else becomes \xHH, one form for every
 * byte, so a reader needs to know a single rule to read the bytes back. The
 * output is built unit by unit (a byte, a character or an escape), so a cut
 * never leaves half an escape or half a character. */
#include <cstdint>
#include <cstring>

#include "cext.h"

namespace {

constexpr uint32_t kFirstPrintableAbove7F = 0xA0; // U+0080-U+009F are the C1 controls

// The length of the well-formed UTF-8 character at p when it is printable
// (U+00A0 and above), else 0. Overlong forms, surrogates and code points
// above U+10FFFF are not well-formed; a NUL ends the sequence early.
size_t printable_utf8_length(const unsigned char *p)
{
    size_t n;
    uint32_t cp;
    uint32_t smallest;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2, cp = p[0] & 0x1Fu, smallest = kFirstPrintableAbove7F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3, cp = p[0] & 0x0Fu, smallest = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4, cp = p[0] & 0x07u, smallest = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

} // namespace

size_t cext_escape_controls(char *dest, size_t destsz, const char *src) noexcept
{
    static const char kHex[] = "0123456789abcdef";
    const bool writing = dest != nullptr && destsz != 0;
    if (writing) dest[0] = '\0';
    size_t length = 0;
    bool cut = false;
    for (auto p = reinterpret_cast<const unsigned char *>(src != nullptr ? src : ""); *p != '\0';) {
        char escape[4];
        const char *unit = reinterpret_cast<const char *>(p);
        size_t n = printable_ascii(*p) ? 1 : printable_utf8_length(p);
        if (n == 0) {
            escape[0] = '\\', escape[1] = 'x', escape[2] = kHex[*p >> 4], escape[3] = kHex[*p & 0xF];
            unit = escape;
            p += 1;
            n = sizeof escape;
        } else {
            p += n;
        }
        // Once a unit is left out, so is everything after it: the result is a
        // prefix of the whole text.
        cut = cut || !writing || length + n >= destsz;
        if (!cut) {
            std::memcpy(dest + length, unit, n);
            dest[length + n] = '\0';
        }
        length += n;
    }
    return length;
}

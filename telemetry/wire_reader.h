// Reading the telemetry wire format where it lies: the varints, lengths and
// fields of one message level, and the stack of the levels a scan is inside.
// The field numbers and wire types are those of wire_schema.h.
//
// Three scans are built on it, each at the strictness it needs, given as a
// template argument so that each gets its own code and no test at run time:
//   - kLenient, the nesting scan before unpacking (telemetry_limits.h): it
//     follows the levels and leaves every malformation to protobuf-c, which
//     refuses it itself;
//   - kProtobufC, the wire walker (wire_walker.h): what protobuf-c reads,
//     varints of up to ten bytes with the bits past 64 dropped, lengths of
//     at most five bytes and INT_MAX;
//   - kCanonical, the stream filter's pass-through (tap_filter.h): only the
//     form protobuf-c packs, every varint in its shortest form and within 64
//     bits.
// At every strictness a length or a value must end within its level.
//
// A Reader holds its position, the end of its level and the end of the
// caller's bytes (readable): a varint's end is found a word at a time where
// eight bytes can be read, which may look past the level but never past the
// bytes. Nothing is allocated; a Reader is three pointers, copied freely, and
// its inline reads are meant to stay in the registers of the caller's loop.
#ifndef IXO_TELEMETRY_WIRE_READER_H
#define IXO_TELEMETRY_WIRE_READER_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "telemetry/telemetry_limits.h"
#include "telemetry/wire_schema.h"

// A varint's first byte is the low byte of the word read at it, and the
// scans copy fixed-size values as they lie, as protobuf-c does on such hosts.
static_assert(std::endian::native == std::endian::little);

namespace telemetry_wire {

struct Strictness {
    bool shortest;         // varints in their shortest form, of at most 64 bits
    unsigned length_bytes; // the most bytes a length takes
    uint64_t max_length;
};

inline constexpr Strictness kLenient{false, 10, UINT64_MAX};
inline constexpr Strictness kProtobufC{false, 5, INT32_MAX};
inline constexpr Strictness kCanonical{true, 10, UINT64_MAX};

inline constexpr uint64_t kHighBits = 0x8080808080808080u;

inline uint64_t word_at(const uint8_t *p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The size of the varint that starts the word (1 to 8), or 0 when it runs on.
inline unsigned varint_size_in(uint64_t word) noexcept
{
    const uint64_t stops = ~word & kHighBits;
    return stops ? static_cast<unsigned>(std::countr_zero(stops)) / 8 + 1 : 0;
}

// The 7-bit groups of a varint's first bytes, packed; size: its bytes (1 to 8).
inline uint64_t packed_groups(uint64_t word, unsigned size) noexcept
{
    uint64_t x = word & (~uint64_t{0} >> (64 - 8 * size)) & 0x7F7F7F7F7F7F7F7Fu;
    x = ((x & 0x7F007F007F007F00u) >> 1) | (x & 0x007F007F007F007Fu);
    x = ((x & 0x3FFF00003FFF0000u) >> 2) | (x & 0x00003FFF00003FFFu);
    return ((x & 0x0FFFFFFF00000000u) >> 4) | (x & 0x000000000FFFFFFFu);
}

// The bytes of a word that are zero, as their high bits. The lowest is exact;
// those above it may be false.
inline uint64_t zero_bytes_in(uint64_t word) noexcept { return (word - 0x0101010101010101u) & ~word & kHighBits; }

// n bytes as protobuf-c's unpacked C string reads them: up to the first NUL.
// Texts of at most 16 bytes, most names, are searched in two words inline
// where 16 bytes can be read from p (readable: the end of the caller's
// bytes); longer ones by memchr.
inline std::string_view c_text(const uint8_t *p, size_t n, const uint8_t *readable) noexcept
{
    const auto *text = reinterpret_cast<const char *>(p);
    if (n <= 16 && readable - p >= 16) {
        const uint64_t low = zero_bytes_in(word_at(p));
        const uint64_t high = zero_bytes_in(word_at(p + 8));
        const size_t first = low    ? static_cast<size_t>(std::countr_zero(low)) / 8
                             : high ? 8 + static_cast<size_t>(std::countr_zero(high)) / 8
                                    : 16;
        return {text, std::min(n, first)};
    }
    const void *nul = n ? std::memchr(text, 0, n) : nullptr;
    return {text, nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : n};
}

template <Strictness S> struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    const uint8_t *readable;

    bool at_end() const noexcept { return p == end; }
    size_t left() const noexcept { return static_cast<size_t>(end - p); }

    // The size of the varint at p when it ends within its first eight bytes
    // and those can be read as a word; 0 otherwise.
    unsigned word_varint_size(uint64_t &word) const noexcept
    {
        if (readable - p < 8) return 0;
        word = word_at(p);
        return varint_size_in(word);
    }

    bool varint(uint64_t &v) noexcept
    {
        if (p != end && *p < 0x80) {
            v = *p++;
            return true;
        }
        uint64_t word;
        if (const unsigned size = word_varint_size(word)) {
            if (size > left() || (S.shortest && p[size - 1] == 0)) return false;
            v = packed_groups(word, size);
            p += size;
            return true;
        }
        uint64_t bits = 0;
        for (unsigned i = 0; i < 10 && p != end; ++i) {
            const uint8_t b = *p++;
            bits |= uint64_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) {
                v = bits;
                return !S.shortest || shortest_end(i, b);
            }
        }
        return false;
    }

    bool skip_varint() noexcept
    {
        uint64_t word;
        if (const unsigned size = word_varint_size(word)) {
            if (size > left() || (S.shortest && size > 1 && p[size - 1] == 0)) return false;
            p += size;
            return true;
        }
        for (unsigned i = 0; i < 10 && p != end; ++i) {
            const uint8_t b = *p++;
            if (!(b & 0x80)) return !S.shortest || shortest_end(i, b);
        }
        return false;
    }

    // A length prefix, no longer than what is left of the level.
    bool length(size_t &n) noexcept
    {
        if (p != end && *p < 0x80) {
            n = *p++;
            return n <= left();
        }
        // Rows and containers mostly take 128 to 16383 bytes.
        if (left() >= 2 && p[1] < 0x80 && (!S.shortest || p[1] != 0)) {
            n = (p[0] & 0x7Fu) | size_t{p[1]} << 7;
            p += 2;
            return n <= left();
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < S.length_bytes && p != end; ++i) {
            const uint8_t b = *p++;
            v |= uint64_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) {
                if ((S.shortest && !shortest_end(i, b)) || v > S.max_length || v > left()) return false;
                n = static_cast<size_t>(v);
                return true;
            }
        }
        return false;
    }

    bool skip(size_t n) noexcept
    {
        if (n > left()) return false;
        p += n;
        return true;
    }

    // A value of the wire type.
    bool skip_value(uint32_t wire) noexcept
    {
        size_t n;
        switch (wire) {
        case schema::kVarint: return skip_varint();
        case schema::kFixed64: return skip(8);
        case schema::kLength: return length(n) && skip(n);
        case schema::kFixed32: return skip(4);
        default: return false; // groups and the unused types 6 and 7
        }
    }

    // The rest of a field whose first tag byte was read.
    bool skip_field(uint8_t tag) noexcept
    {
        if ((tag & 0x80) && !skip_varint()) return false; // the tag's further bytes
        return skip_value(tag & 7u);
    }

    // n bytes at p as the unpacked C string reads them.
    std::string_view c_text(size_t n) const noexcept { return telemetry_wire::c_text(p, n, readable); }

  private:
    // Whether byte i of a varint, its last, leaves it in its shortest form:
    // not zero unless alone, and the tenth holds bit 63 only.
    static bool shortest_end(unsigned i, uint8_t b) noexcept { return (i == 0 || b != 0) && (i != 9 || b == 1); }
};

// The TelemetryField levels a scan is inside, as the decoders count them
// (the rows are level 1): where each enclosing level ends.
class Levels {
  public:
    unsigned depth() const noexcept { return depth_; }
    bool full() const noexcept { return depth_ == kMaxFieldNesting; }

    // The n bytes at r.p become r's level, the rest of its own waits here.
    template <Strictness S> void enter(Reader<S> &r, size_t n) noexcept
    {
        ends_[depth_++] = r.end;
        r.end = r.p + n;
    }
    // r, at the end of its level, goes back to the one around it.
    template <Strictness S> void leave(Reader<S> &r) noexcept { r.end = ends_[--depth_]; }

  private:
    const uint8_t *ends_[kMaxFieldNesting];
    unsigned depth_ = 0;
};

} // namespace telemetry_wire

#endif

// Filter mode's pass-through scan; see tap_filter.h.
//
// The scan accepts a message only in the one form that protobuf-c 1.4 packs
// for this (proto3) schema, since unpacking forgets every other form:
//  - fields in ascending number order, a repeated field's entries together;
//    unpacking collects them wherever they stand, a later copy of a singular
//    field replaces (a message merges with) the earlier one, a later oneof
//    member replaces the earlier one, and unknown fields are packed last;
//  - tags, lengths and values as shortest varints; a uint32 or sint32 within
//    32 bits, a uint64 or sint64 within 64; a bool as the byte 0 or 1;
//  - a singular field outside a oneof only when not zero: packing leaves out
//    0, false, the empty string and empty bytes; a oneof member is packed
//    whenever it is the one set, zero or empty; a message field whenever it
//    is present, empty or not;
//  - strings without a zero byte: they are kept as C strings and packed up to
//    the first one;
//  - floats and doubles as they come: their bits are copied both ways;
//  - no bytes_value below a row, since the filter removes those; and none in a
//    row either, which keeps the rule simple (the re-packing path keeps it);
//  - TelemetryField nesting within the limit the reader enforces before
//    unpacking, so that a passed message is one the reader would accept.
// Anything else, including a wire type that does not match the field, makes
// the scan answer false and the filter take the re-packing path.
#include "tap_filter.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "telemetry_limits.h"

namespace {

// Tags as protobuf-c writes them, number << 3 | wire type: one byte each below
// field number 16.
namespace telemetry_tag {
constexpr uint8_t node_id_str = 0x0A;         // 1, string (oneof)
constexpr uint8_t subscription_id_str = 0x1A; // 3, string (oneof)
constexpr uint8_t encoding_path = 0x32;       // 6, string
constexpr uint8_t model_version = 0x3A;       // 7, string
constexpr uint8_t collection_id = 0x40;       // 8, uint64
constexpr uint8_t collection_start_time = 0x48;
constexpr uint8_t msg_timestamp = 0x50;
constexpr uint8_t data_gpbkv = 0x5A; // 11, repeated TelemetryField
constexpr uint8_t data_gpb = 0x62;   // 12, TelemetryGPBTable
constexpr uint8_t collection_end_time = 0x68;
} // namespace telemetry_tag

namespace field_tag {
constexpr uint8_t timestamp = 0x08; // 1, uint64
constexpr uint8_t name = 0x12;      // 2, string
// The typed_value oneof holds field numbers 4 to 12.
constexpr unsigned first_value = 4;
constexpr uint8_t string_value = 0x2A; // 5
constexpr uint8_t bool_value = 0x30;   // 6
constexpr uint8_t uint32_value = 0x38; // 7
constexpr uint8_t uint64_value = 0x40; // 8
constexpr uint8_t sint32_value = 0x48; // 9
constexpr uint8_t sint64_value = 0x50; // 10
constexpr uint8_t double_value = 0x59; // 11, fixed64
constexpr uint8_t float_value = 0x65;  // 12, fixed32
constexpr uint8_t fields = 0x7A;       // 15, repeated TelemetryField
constexpr unsigned fields_number = 15;
// delete (16, bool) takes two tag bytes, 0x80 0x01.
constexpr uint8_t delete_first = 0x80;
constexpr uint8_t delete_second = 0x01;
} // namespace field_tag

namespace table_tag {
constexpr uint8_t row = 0x0A; // TelemetryGPBTable: 1, repeated TelemetryRowGPB
// TelemetryRowGPB
constexpr uint8_t timestamp = 0x08; // 1, uint64
constexpr uint8_t keys = 0x52;      // 10, bytes
constexpr uint8_t content = 0x5A;   // 11, bytes
} // namespace table_tag

// The word-at-a-time paths read bytes in memory order from the low end.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Each reader below takes the position of a value and the end of the
// message it belongs to, and gives the position after the value, or null when
// the value is not in the form re-packing writes. Some also take the end of
// the whole payload, the limit up to which they may load a word ahead.

// A varint in its shortest form, of at most 64 bits, with its value.
const uint8_t *read_varint(const uint8_t *p, const uint8_t *end, uint64_t &value) noexcept
{
    const size_t left = static_cast<size_t>(end - p);
    const size_t most = left < 10 ? left : 10;
    uint64_t v = 0;
    for (size_t i = 0; i < most; ++i) {
        const uint8_t b = p[i];
        v |= uint64_t{b & 0x7Fu} << (7 * i);
        if (b < 0x80) {
            // A zero last byte means a shorter form exists; the tenth byte
            // holds bit 63 alone.
            if ((i != 0 && b == 0) || (i == 9 && b != 1)) return nullptr;
            value = v;
            return p + i + 1;
        }
    }
    return nullptr;
}

// The same without the value. Counter values take several bytes, and often
// end their message: their end is found in one eight-byte word where the
// payload has one.
[[gnu::always_inline]] inline const uint8_t *skip_varint(const uint8_t *p, const uint8_t *end,
                                                        const uint8_t *limit) noexcept
{
    if (kLittleEndian && limit - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t stops = ~word & 0x8080808080808080u; // p[0] is the low byte
        if (stops != 0) {
            const size_t n = static_cast<size_t>(__builtin_ctzll(stops) >> 3) + 1;
            return n > static_cast<size_t>(end - p) || (n > 1 && p[n - 1] == 0) ? nullptr : p + n;
        }
    }
    uint64_t ignored;
    return read_varint(p, end, ignored);
}

// Only a one-byte varint can be zero: a longer shortest form is not.
[[gnu::always_inline]] inline const uint8_t *skip_nonzero(const uint8_t *p, const uint8_t *end,
                                                         const uint8_t *limit) noexcept
{
    const uint8_t *q = skip_varint(p, end, limit);
    return q == p + 1 && p[0] == 0 ? nullptr : q;
}

// Five bytes hold 35 bits: the fifth may carry four.
[[gnu::always_inline]] inline const uint8_t *skip_32_bits(const uint8_t *p, const uint8_t *end,
                                                         const uint8_t *limit) noexcept
{
    const uint8_t *q = skip_varint(p, end, limit);
    if (!q || q - p > 5 || (q - p == 5 && p[4] > 0x0F)) return nullptr;
    return q;
}

// The length of a length-delimited field, which must lie within the rest.
[[gnu::always_inline]] inline const uint8_t *read_length(const uint8_t *p, const uint8_t *end, size_t &n) noexcept
{
    uint64_t v;
    if (p != end && p[0] < 0x80) {
        v = p[0];
        ++p;
    } else if (end - p >= 2 && p[1] < 0x80 && p[1] != 0) { // lengths of 128 to 16383 bytes
        v = (p[0] & 0x7Fu) | unsigned{p[1]} << 7;
        p += 2;
    } else if (!(p = read_varint(p, end, v))) {
        return nullptr;
    }
    if (v > static_cast<size_t>(end - p)) return nullptr;
    n = static_cast<size_t>(v);
    return p;
}

[[gnu::always_inline]] inline bool word_has_zero_byte(uint64_t w) noexcept
{
    return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
}

// Whether the n bytes at p hold a zero byte. Names are short: up to 16 bytes
// they are tested in one vector where the payload has 16 bytes there, else a
// word at a time, the last word overlapping the one before, or, below eight
// bytes, in one word of which only the first n bytes count.
[[gnu::always_inline]] inline bool has_zero_byte(const uint8_t *p, size_t n, const uint8_t *limit) noexcept
{
#if defined(__SSE2__)
    if (n <= 16 && limit - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        return (zeros & ((1u << n) - 1)) != 0; // bit i: byte i is zero
    }
#endif
    uint64_t w;
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, sizeof w);
            if (word_has_zero_byte(w)) return true;
        }
        std::memcpy(&w, p + n - 8, sizeof w);
        return word_has_zero_byte(w);
    }
    if (n == 0) return false;
    if (kLittleEndian && limit - p >= 8) {
        std::memcpy(&w, p, sizeof w);
        w |= ~uint64_t{0} << (8 * n); // the bytes past the string are not zero
        return word_has_zero_byte(w);
    }
    return std::memchr(p, 0, n) != nullptr;
}

// A string: no zero byte, and not empty unless a oneof member holds it.
[[gnu::always_inline]] inline const uint8_t *skip_text(const uint8_t *p, const uint8_t *end, const uint8_t *limit,
                                                      bool may_be_empty, size_t &n) noexcept
{
    p = read_length(p, end, n);
    if (!p || (n == 0 && !may_be_empty) || has_zero_byte(p, n, limit)) return nullptr;
    return p + n;
}

// Non-empty bytes, of any content.
[[gnu::always_inline]] inline const uint8_t *skip_nonempty(const uint8_t *p, const uint8_t *end) noexcept
{
    size_t n;
    p = read_length(p, end, n);
    return p && n != 0 ? p + n : nullptr;
}

// Whether a TelemetryField is a name and a string or integer value, and
// nothing else: the usual leaf, read here without opening a level for it.
// False leaves the field to the general walk, which decides.
[[gnu::always_inline]] inline bool plain_leaf_passes(const uint8_t *p, const uint8_t *end,
                                                     const uint8_t *limit) noexcept
{
    size_t n;
    if (p == end || *p != field_tag::name || !(p = skip_text(p + 1, end, limit, false, n)) || p == end) return false;
    switch (*p++) {
    case field_tag::uint64_value:
    case field_tag::sint64_value:
        p = skip_varint(p, end, limit);
        break;
    case field_tag::uint32_value:
    case field_tag::sint32_value:
        p = skip_32_bits(p, end, limit);
        break;
    case field_tag::string_value:
        p = skip_text(p, end, limit, true, n);
        break;
    default:
        return false;
    }
    return p == end;
}

// One row of data_gpbkv: a TelemetryField tree, walked without recursion. The
// row is level 1, as the nesting limit counts.
bool field_tree_passes(const uint8_t *p, const uint8_t *end, const uint8_t *limit) noexcept
{
    const uint8_t *outer_ends[kMaxFieldNesting + 1];
    unsigned depth = 1;
    unsigned last = 0; // number of the last field read at this level
    size_t n;
    for (;;) {
        if (p == end) {
            if (depth == 1) return true;
            end = outer_ends[--depth];
            last = field_tag::fields_number; // the level just closed was one
            continue;
        }
        const uint8_t tag = *p++;
        switch (tag) {
        case field_tag::timestamp:
            if (last >= 1 || !(p = skip_nonzero(p, end, limit))) return false;
            last = 1;
            break;
        case field_tag::name:
            if (last >= 2 || !(p = skip_text(p, end, limit, false, n))) return false;
            last = 2;
            break;
        // A oneof member must come after fields 1 and 2 only: one read
        // earlier at this level would have left last at 4 or more.
        case field_tag::string_value:
            if (last >= field_tag::first_value || !(p = skip_text(p, end, limit, true, n))) return false;
            last = 5;
            break;
        case field_tag::bool_value:
            if (last >= field_tag::first_value || p == end || *p > 1) return false;
            ++p;
            last = 6;
            break;
        case field_tag::uint32_value:
        case field_tag::sint32_value:
            if (last >= field_tag::first_value || !(p = skip_32_bits(p, end, limit))) return false;
            last = tag >> 3;
            break;
        case field_tag::uint64_value:
        case field_tag::sint64_value:
            if (last >= field_tag::first_value || !(p = skip_varint(p, end, limit))) return false;
            last = tag >> 3;
            break;
        case field_tag::double_value:
            if (last >= field_tag::first_value || end - p < 8) return false;
            p += 8;
            last = 11;
            break;
        case field_tag::float_value:
            if (last >= field_tag::first_value || end - p < 4) return false;
            p += 4;
            last = 12;
            break;
        case field_tag::fields:
            if (last > field_tag::fields_number || !(p = read_length(p, end, n)) || depth == kMaxFieldNesting)
                return false;
            if (plain_leaf_passes(p, p + n, limit)) {
                p += n;
                last = field_tag::fields_number;
                break;
            }
            outer_ends[depth++] = end;
            end = p + n;
            last = 0;
            break;
        case field_tag::delete_first:
            // Only true is packed, and as the byte 1.
            if (last >= 16 || end - p < 2 || p[0] != field_tag::delete_second || p[1] != 1) return false;
            p += 2;
            last = 16;
            break;
        default: // bytes_value, unknown fields, other wire types, longer tags
            return false;
        }
    }
}

bool gpb_row_passes(const uint8_t *p, const uint8_t *end) noexcept
{
    unsigned last = 0;
    while (p != end) {
        switch (*p++) {
        case table_tag::timestamp:
            if (last >= 1 || !(p = skip_nonzero(p, end, end))) return false;
            last = 1;
            break;
        case table_tag::keys:
            if (last >= 10 || !(p = skip_nonempty(p, end))) return false;
            last = 10;
            break;
        case table_tag::content:
            if (last >= 11 || !(p = skip_nonempty(p, end))) return false;
            last = 11;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool gpb_table_passes(const uint8_t *p, const uint8_t *end) noexcept
{
    while (p != end) {
        size_t n;
        if (*p++ != table_tag::row || !(p = read_length(p, end, n)) || !gpb_row_passes(p, p + n)) return false;
        p += n;
    }
    return true;
}

} // namespace

bool tap_payload_passes_unchanged(const uint8_t *payload, size_t size, TapPassThrough *facts) noexcept
{
    const uint8_t *p = payload;
    const uint8_t *const end = payload + size;
    TapPassThrough found;
    unsigned last = 0;
    size_t n;
    while (p != end) {
        const uint8_t tag = *p++;
        switch (tag) {
        case telemetry_tag::node_id_str:
        case telemetry_tag::subscription_id_str:
            if (last >= (tag >> 3u) || !(p = skip_text(p, end, end, true, n))) return false;
            break;
        case telemetry_tag::encoding_path:
            if (last >= 6 || !(p = skip_text(p, end, end, false, n))) return false;
            found.encoding_path = p - n;
            found.encoding_path_size = n;
            break;
        case telemetry_tag::model_version:
            if (last >= 7 || !(p = skip_text(p, end, end, false, n))) return false;
            break;
        case telemetry_tag::collection_id:
        case telemetry_tag::collection_start_time:
        case telemetry_tag::msg_timestamp:
        case telemetry_tag::collection_end_time:
            if (last >= (tag >> 3u) || !(p = skip_nonzero(p, end, end))) return false;
            break;
        case telemetry_tag::data_gpbkv:
            if (last > 11 || !(p = read_length(p, end, n)) || !field_tree_passes(p, p + n, end)) return false;
            p += n;
            ++found.rows;
            break;
        case telemetry_tag::data_gpb:
            if (last >= 12 || !(p = read_length(p, end, n)) || !gpb_table_passes(p, p + n)) return false;
            p += n;
            break;
        default:
            return false;
        }
        last = tag >> 3u;
    }
    *facts = found;
    return true;
}

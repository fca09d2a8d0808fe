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
#include "telemetry/tap_filter.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "telemetry/wire_reader.h"

namespace {

using telemetry_wire::Levels;
using Reader = telemetry_wire::Reader<telemetry_wire::kCanonical>;
namespace message = telemetry_wire::schema::message;
namespace node = telemetry_wire::schema::node;
namespace gpb_table = telemetry_wire::schema::gpb_table;
namespace gpb_row = telemetry_wire::schema::gpb_row;

// The scan dispatches on a tag's first byte: every field it takes has a
// one-byte tag, but for delete, whose second byte it tests. Each reader
// below takes a value at r.p and moves r past it, or answers false when the
// value is not in the form re-packing writes; varints and lengths come in
// their shortest form from the wire reader itself.

// Only a one-byte varint can be zero: a longer shortest form is not.
[[gnu::always_inline]] inline bool skip_nonzero(Reader &r) noexcept
{
    const uint8_t *const at = r.p;
    return r.skip_varint() && !(r.p == at + 1 && at[0] == 0);
}

// Five bytes hold 35 bits: the fifth may carry four.
[[gnu::always_inline]] inline bool skip_32_bits(Reader &r) noexcept
{
    const uint8_t *const at = r.p;
    return r.skip_varint() && (r.p - at < 5 || (r.p - at == 5 && at[4] <= 0x0F));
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
    if (limit - p >= 8) {
        std::memcpy(&w, p, sizeof w);
        w |= ~uint64_t{0} << (8 * n); // the bytes past the string are not zero
        return word_has_zero_byte(w);
    }
    return std::memchr(p, 0, n) != nullptr;
}

// A string: no zero byte, and not empty unless a oneof member holds it. On
// return its n bytes are the last before r.p.
[[gnu::always_inline]] inline bool skip_text(Reader &r, bool may_be_empty, size_t &n) noexcept
{
    if (!r.length(n) || (n == 0 && !may_be_empty) || has_zero_byte(r.p, n, r.readable)) return false;
    r.p += n;
    return true;
}

// Non-empty bytes, of any content.
[[gnu::always_inline]] inline bool skip_nonempty(Reader &r) noexcept
{
    size_t n;
    return r.length(n) && n != 0 && r.skip(n);
}

// Whether the n bytes at r.p are a TelemetryField that is a name and a string
// or integer value, and nothing else: the usual leaf, read here without
// opening a level for it. False leaves the field to the general walk, which
// decides.
[[gnu::always_inline]] inline bool plain_leaf_passes(const Reader &at, size_t n) noexcept
{
    Reader r{at.p, at.p + n, at.readable};
    size_t text;
    if (r.at_end() || *r.p++ != node::name.tag() || !skip_text(r, false, text) || r.at_end()) return false;
    switch (*r.p++) {
    case node::uint64_value.tag():
    case node::sint64_value.tag():
        if (!r.skip_varint()) return false;
        break;
    case node::uint32_value.tag():
    case node::sint32_value.tag():
        if (!skip_32_bits(r)) return false;
        break;
    case node::string_value.tag():
        if (!skip_text(r, true, text)) return false;
        break;
    default: return false;
    }
    return r.at_end();
}

// One row of data_gpbkv, its n bytes at r.p: a TelemetryField tree, walked
// without recursion. `last` is the number of the last field read at the
// current level, which holds the order and the oneof.
bool row_passes(Reader r, size_t n) noexcept
{
    Levels levels;
    levels.enter(r, n); // the row is level 1, as the nesting limit counts
    unsigned last = 0;
    size_t text;
    for (;;) {
        if (r.at_end()) {
            levels.leave(r);
            if (levels.depth() == 0) return true;
            last = node::fields.number; // the level just closed was one
            continue;
        }
        const uint8_t tag = *r.p++;
        switch (tag) {
        case node::timestamp.tag():
            if (last >= node::timestamp.number || !skip_nonzero(r)) return false;
            last = node::timestamp.number;
            break;
        case node::name.tag():
            if (last >= node::name.number || !skip_text(r, false, text)) return false;
            last = node::name.number;
            break;
        // A oneof member must come after the timestamp and name only: one
        // read earlier at this level would have left last within the oneof
        // or above.
        case node::string_value.tag():
            if (last >= node::bytes_value.number || !skip_text(r, true, text)) return false;
            last = node::string_value.number;
            break;
        case node::bool_value.tag():
            if (last >= node::bytes_value.number || r.at_end() || *r.p > 1) return false;
            ++r.p;
            last = node::bool_value.number;
            break;
        case node::uint32_value.tag():
        case node::sint32_value.tag():
            if (last >= node::bytes_value.number || !skip_32_bits(r)) return false;
            last = tag >> 3;
            break;
        case node::uint64_value.tag():
        case node::sint64_value.tag():
            if (last >= node::bytes_value.number || !r.skip_varint()) return false;
            last = tag >> 3;
            break;
        case node::double_value.tag():
            if (last >= node::bytes_value.number || !r.skip(8)) return false;
            last = node::double_value.number;
            break;
        case node::float_value.tag():
            if (last >= node::bytes_value.number || !r.skip(4)) return false;
            last = node::float_value.number;
            break;
        case node::fields.tag():
            if (last > node::fields.number || !r.length(n) || levels.full()) return false;
            if (plain_leaf_passes(r, n)) {
                r.p += n;
                last = node::fields.number;
                break;
            }
            levels.enter(r, n);
            last = 0;
            break;
        case node::deleted.tag():
            // Only true is packed, and as the byte 1.
            if (last >= node::deleted.number || r.left() < 2 || r.p[0] != node::deleted.tag_byte(1) || r.p[1] != 1)
                return false;
            r.p += 2;
            last = node::deleted.number;
            break;
        default: // bytes_value, unknown fields, other wire types, longer tags
            return false;
        }
    }
}

bool gpb_row_passes(Reader r) noexcept
{
    unsigned last = 0;
    while (!r.at_end()) {
        switch (*r.p++) {
        case gpb_row::timestamp.tag():
            if (last >= gpb_row::timestamp.number || !skip_nonzero(r)) return false;
            last = gpb_row::timestamp.number;
            break;
        case gpb_row::keys.tag():
            if (last >= gpb_row::keys.number || !skip_nonempty(r)) return false;
            last = gpb_row::keys.number;
            break;
        case gpb_row::content.tag():
            if (last >= gpb_row::content.number || !skip_nonempty(r)) return false;
            last = gpb_row::content.number;
            break;
        default: return false;
        }
    }
    return true;
}

bool gpb_table_passes(Reader r) noexcept
{
    while (!r.at_end()) {
        size_t n;
        if (*r.p++ != gpb_table::row.tag() || !r.length(n) || !gpb_row_passes({r.p, r.p + n, r.p + n})) return false;
        r.p += n;
    }
    return true;
}

} // namespace

bool tap_payload_passes_unchanged(const uint8_t *payload, size_t size, TapPassThrough *facts) noexcept
{
    Reader r{payload, payload + size, payload + size};
    TapPassThrough found;
    unsigned last = 0;
    size_t n;
    while (!r.at_end()) {
        const uint8_t tag = *r.p++;
        switch (tag) {
        case message::node_id_str.tag():
        case message::subscription_id_str.tag():
            if (last >= (tag >> 3u) || !skip_text(r, true, n)) return false;
            break;
        case message::encoding_path.tag():
            if (last >= message::encoding_path.number || !skip_text(r, false, n)) return false;
            found.encoding_path = r.p - n;
            found.encoding_path_size = n;
            break;
        case message::model_version.tag():
            if (last >= message::model_version.number || !skip_text(r, false, n)) return false;
            break;
        case message::collection_id.tag():
        case message::collection_start_time.tag():
        case message::msg_timestamp.tag():
        case message::collection_end_time.tag():
            if (last >= (tag >> 3u) || !skip_nonzero(r)) return false;
            break;
        case message::data_gpbkv.tag():
            if (last > message::data_gpbkv.number || !r.length(n) || !row_passes(r, n)) return false;
            r.p += n;
            ++found.rows;
            break;
        case message::data_gpb.tag():
            if (last >= message::data_gpb.number || !r.length(n) || !gpb_table_passes({r.p, r.p + n, r.p + n}))
                return false;
            r.p += n;
            break;
        default: return false;
        }
        last = tag >> 3u;
    }
    *facts = found;
    return true;
}

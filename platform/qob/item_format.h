/* The item encoding, shared by the decoder and the encoder.
 *
 * Why an encoding of our own rather than CBOR or MessagePack: the reader is
 * driven by the schema, not by the bytes. Every field has one fixed shape, so
 * there is no generic parse tree and no type tag to trust: each value is read
 * straight into its record member, and every length and count is checked
 * against the schema and the bytes left before anything is allocated. The
 * fewer shapes there are, the fewer ways an item can lie.
 *
 * An item, little-endian throughout:
 *   "QOB", format version byte (1), u16 name length + type name bytes,
 *   u32 major, u32 minor, then the record's fields in schema order:
 *   D d e   4 bytes             H h     8 bytes
 *   C       1 byte              b       1 byte, 0 or 1
 *   s       u32 length + bytes (no NUL inside); length 0xFFFFFFFF: absent
 *   y       family byte (0, 4 or 6) + 0, 4 or 16 address bytes
 *   $N      the fields of the record, in place
 *   a($N)   u32 count + count records
 *   kA(T)   k values of T
 *   ?(...)  u32 discriminator + the value of its arm
 * Nothing is padded or aligned. Lengths and counts whose bytes could not fit
 * in an item of kMaxItem bytes are refused as bad values; ones that only
 * exceed what is left of this item as truncation. */
#ifndef QOB_ITEM_FORMAT_H
#define QOB_ITEM_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace qob {

constexpr uint8_t kMagic[3] = {'Q', 'O', 'B'};
constexpr uint8_t kFormatVersion = 1;
constexpr uint32_t kAbsentString = 0xFFFFFFFFu;
/* The largest item, and so the bound on every length and count. */
constexpr uint64_t kMaxItem = 0x7FFFFFFFu;
/* Type names longer than the u16 length word cannot be written. */
constexpr size_t kMaxTypeName = 0xFFFF;

/* Address families of a `y` member and the bytes each carries. */
constexpr uint32_t address_bytes(uint32_t family) { return family == 4 ? 4 : family == 6 ? 16 : 0; }
constexpr bool address_family_known(uint32_t family) { return family == 0 || family == 4 || family == 6; }

inline uint64_t load_le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

inline void store_le(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

} // namespace qob

#endif

/* Decoding an item into a record (item_format.h). One pass over the bytes,
 * guided by the schema model: each value is checked and stored straight into
 * its member. Counts are checked against the bytes left (count times the
 * element's minimal encoded size) before the array is allocated, so no item
 * makes the decoder allocate much more than the item's own size. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "codec.h"
#include "item_format.h"

namespace qob {
namespace {

// Reads an item front to back, with p_ as the only position, and fills the record the schema
// describes. decode_record calls header, then record for definition 0, then at_end; the order
// matters because each starts where the one before stopped. record, field, value, array and choice
// call one another as deep as the definitions nest. Bytes are consumed through take, which holds
// the bounds check, and the first nonzero code ends the walk.
class Decoder {
  public:
    Decoder(const Schema &schema, const uint8_t *item, size_t len) : s_(schema), p_(item), end_(item + len) {}

    int32_t header(const qob_descriptor &d)
    {
        // Compares no more bytes than the item has. A short item that begins correctly, even an
        // empty one, passes this test and is reported as truncated by the take below, while a
        // differing byte means it is not a record.
        const size_t magic = std::min(sizeof kMagic, left());
        if (std::memcmp(p_, kMagic, magic) != 0) return code(QOB_E_NOT_A_RECORD);
        const uint8_t *at;
        if (int32_t rc = take(sizeof kMagic + 1, at)) return rc;
        if (at[3] != kFormatVersion) return code(QOB_E_NOT_A_RECORD);
        uint64_t name_len;
        if (int32_t rc = number<2>(name_len)) return rc;
        if (int32_t rc = take(name_len, at)) return rc;
        if (std::string_view(reinterpret_cast<const char *>(at), name_len) != d.name) return code(QOB_E_WRONG_TYPE);
        uint64_t major, minor;
        if (int32_t rc = number<4>(major)) return rc;
        if (int32_t rc = number<4>(minor)) return rc;
        // The minor version is read to move past it, and any value is accepted. The type name was
        // compared earlier, so an item of another type is reported as that even if its major
        // version differs too.
        return major == d.major ? 0 : code(QOB_E_WRONG_VERSION);
    }

    // The item carries no field tags: the order of the fields in the definition alone tells what
    // the next bytes mean.
    int32_t record(uint32_t def, uint8_t *rec)
    {
        for (const Field &f : s_.defs[def].fields)
            if (int32_t rc = field(f, rec)) return rc;
        return 0;
    }

    bool at_end() const { return p_ == end_; }

  private:
    const Schema &s_;
    const uint8_t *p_;
    const uint8_t *end_;

    size_t left() const { return static_cast<size_t>(end_ - p_); }

    // Compares n with the bytes left instead of adding it to p_ first, so a huge length cannot
    // carry the pointer past the end. On failure neither p_ nor at changes.
    int32_t take(uint64_t n, const uint8_t *&at)
    {
        if (n > left()) return code(QOB_E_TRUNCATED);
        at = p_;
        p_ += n;
        return 0;
    }

    /* N fixed at compile time, so the load is one instruction. */
    template <size_t N> int32_t number(uint64_t &v)
    {
        const uint8_t *at;
        if (int32_t rc = take(N, at)) return rc;
        v = load_le(at, N);
        return 0;
    }

    // The member must already be null, since an absent string returns without storing anything. An
    // empty string gets a one-byte allocation holding just the NUL, so the two stay distinct in
    // the record.
    int32_t string(uint8_t *at)
    {
        uint64_t len;
        if (int32_t rc = number<4>(len)) return rc;
        if (len == kAbsentString) return 0;
        if (len > kMaxItem) return code(QOB_E_BAD_VALUE);
        const uint8_t *bytes;
        if (int32_t rc = take(len, bytes)) return rc;
        // A zero byte inside would end the C string early, and encoding it again with strlen would
        // lose the rest.
        if (std::memchr(bytes, 0, len)) return code(QOB_E_BAD_VALUE);
        char *text = static_cast<char *>(std::malloc(len + 1));
        if (!text) return code(QOB_E_NO_MEMORY);
        std::memcpy(text, bytes, len);
        text[len] = '\0';
        store_member(at, text);
        return 0;
    }

    // The family takes one byte in the item but 32 bits in the record. The address is built in a
    // zeroed local, so the bytes a shorter family does not use are zero.
    int32_t address(uint8_t *at)
    {
        uint64_t family;
        if (int32_t rc = number<1>(family)) return rc;
        if (!address_family_known(static_cast<uint32_t>(family))) return code(QOB_E_BAD_VALUE);
        const uint8_t *bytes;
        const uint32_t n = address_bytes(static_cast<uint32_t>(family));
        if (int32_t rc = take(n, bytes)) return rc;
        qob_address a{};
        a.family = static_cast<uint32_t>(family);
        std::memcpy(a.bytes, bytes, n);
        std::memcpy(at, &a, sizeof a);
        return 0;
    }

    /* A value of a scalar, string, address or record kind at `at`. */
    int32_t value(Kind kind, uint32_t def, uint8_t *at)
    {
        uint64_t v;
        switch (kind) {
        case Kind::record: return record(def, at);
        case Kind::string: return string(at);
        case Kind::address: return address(at);
        case Kind::u8:
        case Kind::boolean:
            if (int32_t rc = number<1>(v)) return rc;
            // A u8 takes any byte, a boolean only 0 or 1, the same rule the encoder applies.
            if (kind == Kind::boolean && v > 1) return code(QOB_E_BAD_VALUE);
            store_member(at, static_cast<uint8_t>(v));
            return 0;
        case Kind::u64:
        case Kind::i64:
            if (int32_t rc = number<8>(v)) return rc;
            // Signed values are stored as the same eight bytes, which keeps their sign without a
            // conversion.
            store_member(at, v);
            return 0;
        // Kinds not named above occupy four bytes.
        default:
            if (int32_t rc = number<4>(v)) return rc;
            store_member(at, static_cast<uint32_t>(v));
            return 0;
        }
    }

    int32_t array(const Field &f, uint8_t *rec)
    {
        uint64_t count;
        if (int32_t rc = number<4>(count)) return rc;
        // An empty array keeps the zero count and null pointer of the zeroed record.
        if (count == 0) return 0;
        const Definition &element = s_.defs[f.def];
        const uint64_t need = count * element.min_encoded; /* both below 2^32: no overflow */
        // A need over the limit is a bad value however many bytes are left. Below it, 1,000
        // elements of at least 12 bytes need 12,000, so with 5,000 left the item is truncated and
        // nothing is allocated.
        if (need > kMaxItem) return code(QOB_E_BAD_VALUE);
        if (need > left()) return code(QOB_E_TRUNCATED);
        // Zeroed memory is required: when element 3 of 10 fails, free_record goes through all ten
        // and must find null pointers in those not reached.
        auto *items = static_cast<uint8_t *>(std::calloc(count, element.size));
        if (!items) return code(QOB_E_NO_MEMORY);
        /* Count and pointer first, so that a failure below frees what is there. */
        store_member(rec + f.offset, static_cast<uint32_t>(count));
        store_member(rec + f.offset2, items);
        for (uint64_t i = 0; i < count; ++i)
            if (int32_t rc = record(f.def, items + i * element.size)) return rc;
        return 0;
    }

    int32_t choice(const Field &f, uint8_t *rec)
    {
        uint64_t disc;
        if (int32_t rc = number<4>(disc)) return rc;
        const Arm *arm = find_arm(f, static_cast<uint32_t>(disc));
        if (!arm) return code(QOB_E_BAD_VALUE);
        // Stored before the value is read, because the value may allocate and then fail, and the
        // discriminator tells free_record which arm to release.
        store_member(rec + f.offset, static_cast<uint32_t>(disc));
        return value(arm->kind, arm->def, rec + f.offset2);
    }

    int32_t field(const Field &f, uint8_t *rec)
    {
        switch (f.kind) {
        case Kind::array: return array(f, rec);
        case Kind::choice: return choice(f, rec);
        case Kind::fixed: {
            // Elements lie side by side in the record: with offset 16 and a step of 8 they are at
            // 16, 24 and 32. There is no count in the item, as the schema fixes it.
            const uint64_t step = scalar_size(f.element);
            for (uint32_t i = 0; i < f.count; ++i)
                if (int32_t rc = value(f.element, 0, rec + f.offset + i * step)) return rc;
            return 0;
        }
        default: return value(f.kind, f.def, rec + f.offset);
        }
    }
};

} // namespace

int32_t decode_record(const Schema &schema, const qob_descriptor &d, const uint8_t *item, size_t len,
                      void *record) noexcept
{
    Decoder decoder(schema, item, len);
    auto *rec = static_cast<uint8_t *>(record);
    int32_t rc = decoder.header(d);
    if (rc == 0) rc = decoder.record(0, rec);
    // Checked only after a successful walk, so that leftover bytes do not hide the error that
    // stopped it.
    if (rc == 0 && !decoder.at_end()) rc = code(QOB_E_TRAILING);
    // Also runs after a failed header, when the record is still zero and there is nothing to
    // release.
    if (rc != 0) free_record(schema, 0, record);
    return rc;
}

} // namespace qob

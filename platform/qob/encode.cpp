/* Encoding a record into an item (item_format.h). The same walk runs twice:
 * first counting bytes and checking every value (a discriminator without an
 * arm, a boolean other than 0 or 1, an unknown address family, an array with
 * a count but no elements, an item over kMaxItem bytes), then writing into a
 * buffer of exactly that size, which cannot fail. */
#include <cstdlib>
#include <cstring>

#include "codec.h"
#include "item_format.h"

namespace qob {
namespace {

// Turns a record into item bytes by sending each value to a sink, which either adds up sizes or
// stores the bytes. encode_record runs the walk with Counter, allocates the total, and runs it
// again with Writer. Both passes use the same Encoder template, so the sizes agree as long as the
// record does not change in between.
struct Counter {
    uint64_t n = 0;
    void bytes(const void *, size_t k) { n += k; }
    void number(uint64_t, size_t k) { n += k; }
    bool too_big() const { return n > kMaxItem; }
};

// Has no end pointer: it relies on the buffer having the size Counter found for the same record.
struct Writer {
    uint8_t *p;
    void bytes(const void *src, size_t k)
    {
        // An empty string, for one, arrives with k equal to 0.
        if (k) std::memcpy(p, src, k);
        p += k;
    }
    void number(uint64_t v, size_t k)
    {
        store_le(p, v, k);
        p += k;
    }
    // The counting pass has already applied the limit.
    static bool too_big() { return false; }
};

template <typename Sink> class Encoder {
  public:
    Encoder(const Schema &schema, Sink &out) : s_(schema), out_(out) {}

    int32_t header(const qob_descriptor &d)
    {
        // Checked before the length goes into its two-byte slot. A three-letter name gives a
        // header of the magic plus 1 + 2 + 3 + 4 + 4, that is 14 bytes more.
        const size_t name_len = std::strlen(d.name);
        if (name_len > kMaxTypeName) return code(QOB_E_INVALID);
        out_.bytes(kMagic, sizeof kMagic);
        out_.number(kFormatVersion, 1);
        out_.number(name_len, 2);
        out_.bytes(d.name, name_len);
        out_.number(d.major, 4);
        out_.number(d.minor, 4);
        return 0;
    }

    int32_t record(uint32_t def, const uint8_t *rec)
    {
        for (const Field &f : s_.defs[def].fields)
            if (int32_t rc = field(f, rec)) return rc;
        // Tested at the end of every record, nested ones included, so a huge array stops soon
        // after the element that crosses the limit instead of being counted to its end.
        return out_.too_big() ? code(QOB_E_BAD_VALUE) : 0;
    }

  private:
    const Schema &s_;
    Sink &out_;

    int32_t value(Kind kind, uint32_t def, const uint8_t *at)
    {
        switch (kind) {
        case Kind::record: return record(def, at);
        case Kind::string: {
            const char *text = load_member<const char *>(at);
            // A null pointer becomes the marker alone, 4 bytes; "abc" takes 4 + 3 = 7, and an
            // empty string is a length of 0.
            if (!text) {
                out_.number(kAbsentString, 4);
                return 0;
            }
            const size_t len = std::strlen(text);
            if (len > kMaxItem) return code(QOB_E_BAD_VALUE);
            out_.number(len, 4);
            out_.bytes(text, len);
            return 0;
        }
        case Kind::address: {
            const auto a = load_member<qob_address>(at);
            if (!address_family_known(a.family)) return code(QOB_E_BAD_VALUE);
            out_.number(a.family, 1);
            // Bytes beyond the family's length are not written, so whatever they hold is lost and
            // decodes as zero.
            out_.bytes(a.bytes, address_bytes(a.family));
            return 0;
        }
        case Kind::boolean:
            // A single byte needs no alignment, so it is read directly, unlike the wider members
            // that go through load_member.
            if (*at > 1) return code(QOB_E_BAD_VALUE);
            out_.number(*at, 1);
            return 0;
        case Kind::u8: out_.number(*at, 1); return 0;
        case Kind::u64:
        case Kind::i64: out_.number(load_member<uint64_t>(at), 8); return 0;
        default: out_.number(load_member<uint32_t>(at), 4); return 0;
        }
    }

    int32_t field(const Field &f, const uint8_t *rec)
    {
        switch (f.kind) {
        case Kind::array: {
            const uint32_t count = load_member<uint32_t>(rec + f.offset);
            const auto *items = load_member<const uint8_t *>(rec + f.offset2);
            // The reverse, a count of 0 with a pointer set, is accepted and decodes to a null
            // pointer.
            if (count > 0 && !items) return code(QOB_E_BAD_VALUE);
            out_.number(count, 4);
            const uint64_t size = s_.defs[f.def].size;
            for (uint32_t i = 0; i < count; ++i)
                if (int32_t rc = record(f.def, items + i * size)) return rc;
            return 0;
        }
        case Kind::choice: {
            const uint32_t disc = load_member<uint32_t>(rec + f.offset);
            const Arm *arm = find_arm(f, disc);
            if (!arm) return code(QOB_E_BAD_VALUE);
            out_.number(disc, 4);
            // Just the arm the discriminator selects is read; the member at offset2 has no meaning
            // without it.
            return value(arm->kind, arm->def, rec + f.offset2);
        }
        case Kind::fixed: {
            const uint64_t step = scalar_size(f.element);
            for (uint32_t i = 0; i < f.count; ++i)
                if (int32_t rc = value(f.element, 0, rec + f.offset + i * step)) return rc;
            return 0;
        }
        default: return value(f.kind, f.def, rec + f.offset);
        }
    }
};

// Header and outermost record, definition 0, in the order the decoder expects them.
template <typename Sink> int32_t walk(const Schema &s, const qob_descriptor &d, const void *record, Sink &sink)
{
    Encoder<Sink> encoder(s, sink);
    if (int32_t rc = encoder.header(d)) return rc;
    return encoder.record(0, static_cast<const uint8_t *>(record));
}

} // namespace

// On success the caller owns the buffer and releases it with free. On failure it gets null and
// length 0, since both are set only at the end.
int32_t encode_record(const Schema &schema, const qob_descriptor &d, const void *record, void **buffer,
                      uint32_t *len) noexcept
{
    *buffer = nullptr;
    *len = 0;
    Counter counter;
    if (int32_t rc = walk(schema, d, record, counter)) return rc;
    // The header alone makes the size nonzero, so a null result means that memory ran out.
    auto *out = static_cast<uint8_t *>(std::malloc(counter.n));
    if (!out) return code(QOB_E_NO_MEMORY);
    Writer writer{out};
    // The result is not looked at because the same checks passed in the first walk.
    walk(schema, d, record, writer);
    *buffer = out;
    *len = static_cast<uint32_t>(counter.n);
    return 0;
}

} // namespace qob

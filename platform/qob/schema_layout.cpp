/* Applying a descriptor's layout table to the parsed text. The table comes
 * from the C structs, so it is trusted for sizes but checked for agreement:
 * one entry per used type, one offset per member, members in schema order,
 * naturally aligned, not overlapping, inside the record. A table that passes
 * can be written through without further bounds checks while decoding. */
#include <algorithm>

#include "schema.h"

namespace qob {
namespace {

/* Records larger than this come from a broken table, not from a struct. */
constexpr uint64_t kMaxRecordSize = uint64_t{1} << 20;

/* What one member occupies in its record. */
struct Piece {
    uint64_t size, align;
};

uint64_t scalar_align(Kind kind)
{
    return kind == Kind::string ? alignof(char *) : kind == Kind::address ? alignof(qob_address) : scalar_size(kind);
}

uint64_t scalar_min_encoded(Kind kind)
{
    switch (kind) {
    case Kind::u8:
    case Kind::boolean:
    case Kind::address: return 1; /* y: the family byte alone */
    case Kind::u64:
    case Kind::i64: return 8;
    default: return 4; /* 32-bit members; s: its length word */
    }
}

Piece piece_of(const Schema &s, Kind kind, uint32_t def)
{
    if (kind == Kind::record) return {s.defs[def].size, s.defs[def].align};
    return {scalar_size(kind), scalar_align(kind)};
}

uint64_t min_encoded_of(const Schema &s, Kind kind, uint32_t def)
{
    return kind == Kind::record ? s.defs[def].min_encoded : scalar_min_encoded(kind);
}

class Placer {
  public:
    explicit Placer(Definition &def) : def_(def) {}
    bool place(uint64_t offset, Piece piece)
    {
        if (offset % piece.align != 0 || offset < cursor_ || offset > def_.size || piece.size > def_.size - offset)
            return false;
        cursor_ = offset + piece.size;
        def_.align = std::max(def_.align, piece.align);
        return true;
    }

  private:
    Definition &def_;
    uint64_t cursor_ = 0;
};

size_t offsets_needed(const Definition &def)
{
    size_t n = 0;
    for (const Field &f : def.fields) n += (f.kind == Kind::array || f.kind == Kind::choice) ? 2 : 1;
    return n;
}

/* Offsets, alignment and minimal encoded size of one definition whose used
 * definitions are already done. */
bool lay_out(Schema &s, Definition &def, const uint64_t *offsets, uint32_t n_offsets)
{
    if (def.size == 0 || def.size > kMaxRecordSize || n_offsets != offsets_needed(def) || !offsets) return false;
    Placer placer(def);
    size_t next = 0;
    uint64_t min_encoded = 0;
    for (Field &f : def.fields) {
        f.offset = offsets[next++];
        switch (f.kind) {
        case Kind::array:
            f.offset2 = offsets[next++];
            if (!placer.place(f.offset, {4, 4}) || !placer.place(f.offset2, {sizeof(void *), alignof(void *)}))
                return false;
            min_encoded += 4;
            break;
        case Kind::fixed: {
            const Piece element = piece_of(s, f.element, 0);
            if (!placer.place(f.offset, {element.size * f.count, element.align})) return false;
            min_encoded += scalar_min_encoded(f.element) * f.count;
            break;
        }
        case Kind::choice: {
            f.offset2 = offsets[next++];
            Piece arms{0, 1};
            uint64_t min_arm = UINT64_MAX;
            for (const Arm &arm : f.arms) {
                const Piece p = piece_of(s, arm.kind, arm.def);
                arms = {std::max(arms.size, p.size), std::max(arms.align, p.align)};
                min_arm = std::min(min_arm, min_encoded_of(s, arm.kind, arm.def));
            }
            if (!placer.place(f.offset, {4, 4}) || !placer.place(f.offset2, arms)) return false;
            min_encoded += 4 + min_arm;
            break;
        }
        default:
            if (!placer.place(f.offset, piece_of(s, f.kind, f.def))) return false;
            min_encoded += min_encoded_of(s, f.kind, f.def);
        }
    }
    def.min_encoded = min_encoded;
    return def.size % def.align == 0;
}

} // namespace

uint64_t scalar_size(Kind kind)
{
    switch (kind) {
    case Kind::u8:
    case Kind::boolean: return 1;
    case Kind::u64:
    case Kind::i64: return 8;
    case Kind::string: return sizeof(char *);
    case Kind::address: return sizeof(qob_address);
    default: return 4;
    }
}

bool apply_layout(const qob_layout &layout, Schema &s)
{
    const size_t n_defs = s.defs.size();
    if (layout.n_subtypes != n_defs - 1 || (layout.n_subtypes > 0 && !layout.subtypes)) return false;
    std::vector<const uint64_t *> offsets(n_defs, nullptr);
    std::vector<uint32_t> counts(n_defs, 0);
    std::vector<bool> given(n_defs, false);
    s.defs[0].size = layout.size;
    offsets[0] = layout.offsets;
    counts[0] = layout.n_offsets;
    given[0] = true;
    for (uint32_t i = 0; i < layout.n_subtypes; ++i) {
        const qob_layout_sub &sub = layout.subtypes[i];
        const auto it =
            std::find_if(s.defs.begin() + 1, s.defs.end(), [&](const Definition &d) { return d.number == sub.type; });
        if (it == s.defs.end()) return false;
        const size_t d = static_cast<size_t>(it - s.defs.begin());
        if (given[d]) return false;
        given[d] = true;
        it->size = sub.size;
        offsets[d] = sub.offsets;
        counts[d] = sub.n_offsets;
    }
    for (uint32_t d : s.order)
        if (!lay_out(s, s.defs[d], offsets[d], counts[d])) return false;
    return true;
}

} // namespace qob

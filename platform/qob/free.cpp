/* Freeing a record's indirections: every string, every array (after its
 * elements' own indirections), in the arm a discriminator selects. Then the
 * record is zeroed, so that a freed record reads as empty. */
#include <cstdlib>
#include <cstring>

#include "codec.h"

namespace qob {
namespace {

void free_value(const Schema &s, Kind kind, uint32_t def, uint8_t *at);

void free_fields(const Schema &s, uint32_t def, uint8_t *rec)
{
    for (const Field &f : s.defs[def].fields) {
        switch (f.kind) {
        case Kind::array: {
            auto *items = load_member<uint8_t *>(rec + f.offset2);
            const uint32_t count = load_member<uint32_t>(rec + f.offset);
            if (!items) break;
            const uint64_t size = s.defs[f.def].size;
            for (uint32_t i = 0; i < count; ++i) free_fields(s, f.def, items + i * size);
            std::free(items);
            break;
        }
        case Kind::choice:
            if (const Arm *arm = find_arm(f, load_member<uint32_t>(rec + f.offset)))
                free_value(s, arm->kind, arm->def, rec + f.offset2);
            break;
        default: free_value(s, f.kind, f.def, rec + f.offset);
        }
    }
}

void free_value(const Schema &s, Kind kind, uint32_t def, uint8_t *at)
{
    if (kind == Kind::string)
        std::free(load_member<char *>(at));
    else if (kind == Kind::record)
        free_fields(s, def, at);
}

} // namespace

void free_record(const Schema &schema, uint32_t def, void *record) noexcept
{
    auto *rec = static_cast<uint8_t *>(record);
    free_fields(schema, def, rec);
    std::memset(rec, 0, schema.defs[def].size);
}

} // namespace qob

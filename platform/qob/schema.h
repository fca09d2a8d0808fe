/* The parsed form of a descriptor: the definitions of its named text with the
 * record layout applied. Decoding, encoding, freeing and the JSON form all
 * walk this model instead of the text, and it is built once per descriptor
 * (schema_of caches it), so the per-item cost is the walk alone.
 *
 * Definitions refer to each other by index into Schema::defs; the parser
 * refuses cycles, so every walk over the model ends and recursion depth is
 * bounded by the number of definitions. */
#ifndef QOB_SCHEMA_H
#define QOB_SCHEMA_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qob.h"

namespace qob {

enum class Kind : uint8_t {
    u32,         /* D */
    i32,         /* d */
    u64,         /* H */
    i64,         /* h */
    u8,          /* C */
    boolean,     /* b */
    enumeration, /* e */
    string,      /* s */
    address,     /* y */
    record,      /* $N */
    array,       /* a($N) */
    fixed,       /* kA(T) */
    choice,      /* ?(...) */
};

struct Arm {
    uint32_t value;
    std::string name;
    Kind kind;        /* a scalar, string, address or record */
    uint32_t def = 0; /* record: index into Schema::defs */
};

struct Field {
    Kind kind;
    std::string name;            /* empty for a choice, whose members are its discriminator and arms */
    uint32_t def = 0;            /* record, array: index into Schema::defs */
    Kind element = Kind::u8;     /* fixed: the element's kind */
    uint32_t count = 0;          /* fixed: k */
    std::string disc_name;       /* choice */
    std::vector<Arm> arms;       /* choice, in text order */
    std::vector<int32_t> arm_at; /* choice: discriminator -> index into arms, -1 none (small values only) */
    uint64_t offset = 0;         /* the member, or the count (array), or the discriminator (choice) */
    uint64_t offset2 = 0;        /* array: the pointer; choice: the union */
};

struct Definition {
    uint32_t number = 0;
    std::vector<Field> fields;
    uint64_t size = 0;        /* sizeof the record, from the layout */
    uint64_t align = 1;       /* the strictest member alignment */
    uint64_t min_encoded = 0; /* the fewest bytes an item spends on one record */
};

struct Schema {
    std::vector<Definition> defs; /* defs[0] is the record type itself */
    std::vector<uint32_t> order;  /* def indices, every def after the ones it uses */
};

/* Parses a named schema text: syntax, unique type numbers, unique member
 * names within a definition, every used type defined, no cycle, at least one
 * member per definition. Sizes and offsets stay zero until apply_layout. */
bool parse_named(std::string_view text, Schema &out);

/* Takes sizes and offsets from layout; false unless the table has one entry
 * for every definition but the first, one offset per member, and members that
 * lie in schema order, aligned, inside their record. */
bool apply_layout(const qob_layout &layout, Schema &schema);

/* The validated model of a descriptor, parsed on first use and cached for the
 * life of the process (the descriptor must not change while in use); null
 * when the descriptor's texts and layout do not agree. Thread-safe. */
const Schema *schema_of(const qob_descriptor *descriptor) noexcept;

/* The arm of a choice chosen by value, or null. */
inline const Arm *find_arm(const Field &choice, uint32_t value)
{
    if (value < choice.arm_at.size()) {
        const int32_t at = choice.arm_at[value];
        return at < 0 ? nullptr : &choice.arms[static_cast<size_t>(at)];
    }
    if (!choice.arm_at.empty()) return nullptr; /* the table covers every arm */
    for (const Arm &arm : choice.arms)
        if (arm.value == value) return &arm;
    return nullptr;
}

/* The size in a record of a scalar, string or address member. */
uint64_t scalar_size(Kind kind);

} // namespace qob

#endif

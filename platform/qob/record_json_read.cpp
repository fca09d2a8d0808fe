/* Reading a record from its JSON form (record_json.h). The document is
 * parsed whole (record_json_parse.h, which refuses repeated members and deep
 * nesting while parsing), then walked with the schema model, writing each
 * member straight into the record; on any refusal the record's indirections
 * are freed through the codec's own free_record, so the record ends zero. */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "item_format.h"
#include "record_json.h"
#include "record_json_parse.h"
#include "record_json_path.h"

namespace qob {
namespace {

using Json = nlohmann::json;

// Walks a parsed JSON tree and the schema's definitions side by side, writing values into the
// caller's zeroed record. record goes through a definition's fields; field and choice pick the
// shape, and value stores single values or calls record again for nested ones. The first refusal
// sets the error through fail, and false then travels up through every caller. Nothing is undone
// on the way: record_from_json frees the half-filled record, so each allocation must already be
// reachable from the record when a later step refuses.
class Reader {
  public:
    Reader(const Schema &schema, const qob_descriptor &d, std::string &error) : s_(schema), d_(d), error_(error) {}

    bool record(uint32_t def, const Json &j, uint8_t *rec, const Where &where)
    {
        if (!j.is_object()) return fail(where, "expected an object");
        const Definition &definition = s_.defs[def];
        // Names are checked before this record's fields are written. Without this pass a misspelt
        // member would go unnoticed, because the loop below only looks up names the schema knows.
        for (const auto &[key, value] : j.items())
            if (!is_member(definition, key)) return fail(where.member(key), "unknown member");
        for (const Field &f : definition.fields) {
            // A union has no member of its own in the JSON: its discriminator and arm sit in this
            // same object, so choice gets the whole of j.
            if (f.kind == Kind::choice) {
                if (!choice(f, j, rec, where)) return false;
                continue;
            }
            const auto it = j.find(f.name);
            if (it != j.end()) {
                // The temporary Where lives until the call returns, which is as long as deeper
                // frames point to it.
                if (!field(f, *it, rec, where.member(f.name))) return false;
            } else if (f.kind == Kind::record && !record(f.def, Json::object(), rec + f.offset, where.member(f.name))) {
                return false; /* an embedded record is there even when not written: its unions need discriminators */
            }
        }
        return true;
    }

  private:
    const Schema &s_;
    const qob_descriptor &d_;
    std::string &error_;

    // Returns false so that callers can refuse in one statement; the path text is built only here.
    bool fail(const Where &where, const std::string &what)
    {
        error_ = message_at(where.path(), d_.name, what);
        return false;
    }

    // Accepts the names of all arms, chosen or not, because the discriminator has not been read
    // yet; choice refuses the ones that do not match.
    static bool is_member(const Definition &def, const std::string &key)
    {
        for (const Field &f : def.fields) {
            if (f.kind != Kind::choice) {
                if (f.name == key) return true;
                continue;
            }
            if (f.disc_name == key) return true;
            for (const Arm &arm : f.arms)
                if (arm.name == key) return true;
        }
        return false;
    }

    /* An integer in lo..hi, as its two's-complement bits. */
    bool integer(const Json &j, int64_t lo, uint64_t hi, uint64_t &bits, const Where &where)
    {
        // True for signed and unsigned integers but not for floats, so 1.0 is refused here.
        if (!j.is_number_integer()) return fail(where, "expected an integer");
        const int64_t v = j.get<int64_t>();
        // Unsigned values are compared as uint64_t, because those above INT64_MAX would turn
        // negative in v. They need no test against lo, which is zero or negative in every call.
        // For signed ones v < 0 must come before the cast: with the 32-bit signed range, -5 passes
        // lo and would become a huge number when compared with hi.
        const bool fits =
            j.is_number_unsigned() ? j.get<uint64_t>() <= hi : v >= lo && (v < 0 || static_cast<uint64_t>(v) <= hi);
        if (!fits) return fail(where, j.dump() + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        bits = j.is_number_unsigned() ? j.get<uint64_t>() : static_cast<uint64_t>(j.get<int64_t>());
        return true;
    }

    bool string(const Json &j, uint8_t *at, const Where &where)
    {
        // The member keeps its zero bytes, and a null pointer is how a record holds an absent
        // string.
        if (j.is_null()) return true;
        if (!j.is_string()) return fail(where, "expected a string or null");
        const auto &text = j.get_ref<const std::string &>();
        // The record keeps no length, so a NUL inside would silently cut the string short for
        // whoever reads it.
        if (text.find('\0') != std::string::npos) return fail(where, "embedded NUL");
        if (text.size() > kMaxItem) return fail(where, "string too long");
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (!copy) return fail(where, "out of memory");
        std::memcpy(copy, text.c_str(), text.size() + 1);
        // From here the record owns the copy, and free_record finds it if a later member is
        // refused.
        store_member(at, copy);
        return true;
    }

    bool address(const Json &j, uint8_t *at, const Where &where)
    {
        if (!j.is_object()) return fail(where, "expected an object");
        for (const auto &[key, value] : j.items())
            if (key != "family" && key != "address") return fail(where.member(key), "unknown member");
        qob_address a{};
        const auto family = j.find("family");
        uint64_t bits = 0;
        if (family == j.end()) return fail(where, "missing family");
        if (!integer(*family, 0, UINT32_MAX, bits, where.member("family"))) return false;
        if (!address_family_known(static_cast<uint32_t>(bits)))
            return fail(where.member("family"), "unknown address family " + std::to_string(bits));
        a.family = static_cast<uint32_t>(bits);
        const auto text = j.find("address");
        if (a.family == 0) {
            if (text != j.end()) return fail(where.member("address"), "family 0 has no address");
        } else {
            if (text == j.end() || !text->is_string()) return fail(where.member("address"), "expected a string");
            const int af = a.family == 4 ? AF_INET : AF_INET6;
            if (inet_pton(af, text->get_ref<const std::string &>().c_str(), a.bytes) != 1)
                return fail(where.member("address"), "not an IPv" + std::to_string(a.family) + " address");
        }
        std::memcpy(at, &a, sizeof a);
        return true;
    }

    // Stores one value at its exact address, for plain fields, fixed-list elements and union arms
    // alike. def matters only for Kind::record.
    bool value(Kind kind, uint32_t def, const Json &j, uint8_t *at, const Where &where)
    {
        uint64_t bits = 0;
        switch (kind) {
        case Kind::record: return record(def, j, at, where);
        case Kind::string: return string(j, at, where);
        case Kind::address: return address(j, at, where);
        case Kind::boolean:
            if (!j.is_boolean()) return fail(where, "expected true or false");
            *at = j.get<bool>() ? 1 : 0;
            return true;
        case Kind::u8:
            if (!integer(j, 0, UINT8_MAX, bits, where)) return false;
            *at = static_cast<uint8_t>(bits);
            return true;
        case Kind::i32:
            if (!integer(j, INT32_MIN, INT32_MAX, bits, where)) return false;
            // Keeping the low 32 bits preserves the sign: -2 arrives as 0xFFFFFFFFFFFFFFFE and is
            // stored as 0xFFFFFFFE, which is -2 in an int32_t.
            store_member(at, static_cast<uint32_t>(bits));
            return true;
        case Kind::u64:
            if (!integer(j, 0, UINT64_MAX, bits, where)) return false;
            store_member(at, bits);
            return true;
        case Kind::i64:
            if (!integer(j, INT64_MIN, INT64_MAX, bits, where)) return false;
            store_member(at, bits);
            return true;
        default: /* u32, enumeration */
            if (!integer(j, 0, UINT32_MAX, bits, where)) return false;
            store_member(at, static_cast<uint32_t>(bits));
            return true;
        }
    }

    bool array(const Field &f, const Json &j, uint8_t *rec, const Where &where)
    {
        if (!j.is_array()) return fail(where, "expected a list");
        // Leaves count 0 and a null pointer, the same as a missing list.
        if (j.empty()) return true;
        const Definition &element = s_.defs[f.def];
        // Refuses before allocating. The first test lets the count fit its 32-bit member; the
        // second bounds the encoded size: with min_encoded 8, 268435455 elements pass and one more
        // does not.
        if (j.size() > UINT32_MAX || j.size() * element.min_encoded > kMaxItem) return fail(where, "too many elements");
        // Zeroed memory matters for cleanup as well as for missing members: if element 1 of 3 is
        // refused, free_record still walks all three, and the unread ones must hold null pointers.
        auto *items = static_cast<uint8_t *>(std::calloc(j.size(), element.size));
        if (!items) return fail(where, "out of memory");
        /* Count and pointer first, so that a refusal below frees what is there. */
        store_member(rec + f.offset, static_cast<uint32_t>(j.size()));
        store_member(rec + f.offset2, items);
        for (size_t i = 0; i < j.size(); ++i)
            if (!record(f.def, j[i], items + i * element.size, where.element(i))) return false;
        return true;
    }

    bool fixed(const Field &f, const Json &j, uint8_t *rec, const Where &where)
    {
        if (!j.is_array() || j.size() != f.count)
            return fail(where, "expected a list of " + std::to_string(f.count) + " integers");
        // Elements lie back to back inside the record: for 4A(D) they are at 0, 4, 8 and 12 from
        // f.offset.
        const uint64_t step = scalar_size(f.element);
        for (uint32_t i = 0; i < f.count; ++i)
            if (!value(f.element, 0, j[i], rec + f.offset + i * step, where.element(i))) return false;
        return true;
    }

    // array and fixed take the start of the record because they work out their own offsets, two of
    // them for an array. Unions do not come here; record sends them to choice.
    bool field(const Field &f, const Json &j, uint8_t *rec, const Where &where)
    {
        switch (f.kind) {
        case Kind::array: return array(f, j, rec, where);
        case Kind::fixed: return fixed(f, j, rec, where);
        default: return value(f.kind, f.def, j, rec + f.offset, where);
        }
    }

    bool choice(const Field &f, const Json &j, uint8_t *rec, const Where &where)
    {
        const auto disc = j.find(f.disc_name);
        if (disc == j.end()) return fail(where, "missing discriminator " + f.disc_name);
        uint64_t bits = 0;
        if (!integer(*disc, 0, UINT32_MAX, bits, where.member(f.disc_name))) return false;
        const Arm *chosen = find_arm(f, static_cast<uint32_t>(bits));
        if (!chosen) return fail(where, "unknown discriminator " + std::to_string(bits) + " of " + f.disc_name);
        // Arms share the same storage, so a member for another arm contradicts the discriminator
        // and is refused rather than ignored.
        for (const Arm &arm : f.arms)
            if (&arm != chosen && j.contains(arm.name))
                return fail(where.member(arm.name),
                            "arm member does not match " + f.disc_name + " " + std::to_string(bits));
        // Written once the arm is known but before its value is read: free_fields selects what to
        // free by this number, so strings and arrays inside a refused arm would leak if it were
        // stored later.
        store_member(rec + f.offset, static_cast<uint32_t>(bits));
        const auto it = j.find(chosen->name);
        const Json empty = Json::object();
        // The discriminator alone is enough for an arm that is not a record; its value stays zero
        // or absent. A record arm is read from the empty object instead, so that unions inside it
        // still demand their discriminators.
        if (it == j.end() && chosen->kind != Kind::record) return true;
        return value(chosen->kind, chosen->def, it == j.end() ? empty : *it, rec + f.offset2,
                     where.member(chosen->name));
    }
};

} // namespace

bool record_from_json(std::string_view json, const qob_descriptor &d, void *record, std::string &error) noexcept
{
    const Schema *schema = schema_of(&d);
    // These early returns free nothing, since no member has been written yet.
    if (!schema || !record) {
        error = "bad descriptor";
        return false;
    }
    try {
        error.clear();
        Json document;
        if (!parse_strict(json, document, error)) {
            error.insert(0, "JSON: ");
            return false;
        }
        Reader reader(*schema, d, error);
        // Definition 0 is the descriptor's own type, and the default Where gives the empty path
        // that messages replace with the type's name.
        if (reader.record(0, document, static_cast<uint8_t *>(record), Where())) return true;
    } catch (...) { /* out of memory while building the tree or a message */
        // Keeps a reason that was already set.
        if (error.empty()) error = "out of memory";
    }
    // Refusals and exceptions both end here. Members not reached are still zero, so freeing a
    // partly filled record meets only null pointers or allocations made by this read.
    free_record(*schema, 0, record);
    return false;
}

} // namespace qob

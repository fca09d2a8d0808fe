/* Writing a record in its JSON form (record_json.h): a walk of the schema
 * model building an ordered tree, so members come out in schema order, then
 * one dump. Strings that are not UTF-8 are shown with U+FFFD rather than
 * refused, since the form is for people and tools to read. */
#include <arpa/inet.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "item_format.h"
#include "record_json.h"
#include "record_json_path.h"

namespace qob {
namespace {

using Json = nlohmann::ordered_json;

// One walk over one record. The three readers call each other: record() goes through a
// definition's fields, value() converts a single member and returns to record() for a nested one,
// and address() handles the address kind. The first failure puts its message in error_ and false
// travels straight up, so a walk reports one error at most.
class Writer {
  public:
    Writer(const Schema &schema, const qob_descriptor &d, std::string &error) : s_(schema), d_(d), error_(error) {}

    // rec must point to a record laid out as defs[def]. On false, out may hold the members written
    // so far, and the caller has to discard it.
    bool record(uint32_t def, const uint8_t *rec, const std::string &path, Json &out)
    {
        out = Json::object();
        for (const Field &f : s_.defs[def].fields) {
            switch (f.kind) {
            case Kind::choice: {
                const uint32_t disc = load_member<uint32_t>(rec + f.offset);
                const Arm *arm = find_arm(f, disc);
                // Without a matching arm there is no telling what the union holds, so the walk
                // stops here.
                if (!arm) return fail(path, "unknown discriminator " + std::to_string(disc) + " of " + f.disc_name);
                out[f.disc_name] = disc;
                // Only the chosen arm becomes a member, next to its discriminator. With
                // ?(<kind>,1:{a}D,2:{b}s) and a stored 2, the object gains "kind": 2 and "b", but
                // no "a".
                if (!value(arm->kind, arm->def, rec + f.offset2, member_path(path, arm->name), out[arm->name]))
                    return false;
                break;
            }
            case Kind::array: {
                const uint32_t count = load_member<uint32_t>(rec + f.offset);
                const auto *items = load_member<const uint8_t *>(rec + f.offset2);
                const std::string at = member_path(path, f.name);
                // A null pointer is accepted with a count of 0 and gives an empty list.
                if (count > 0 && !items) return fail(at, "count without elements");
                Json &list = out[f.name] = Json::array();
                // Kept in 64 bits so that i * size cannot wrap: records may be up to 1 MiB, and
                // 5000 of those already pass 32 bits.
                const uint64_t size = s_.defs[f.def].size;
                for (uint32_t i = 0; i < count; ++i) {
                    Json element;
                    if (!record(f.def, items + i * size, element_path(at, i), element)) return false;
                    list.push_back(std::move(element));
                }
                break;
            }
            case Kind::fixed: {
                Json &list = out[f.name] = Json::array();
                // Elements lie back to back, so the three of a 3A(D) are read at f.offset + 0, + 4
                // and + 8.
                const uint64_t step = scalar_size(f.element);
                for (uint32_t i = 0; i < f.count; ++i) {
                    Json element;
                    value(f.element, 0, rec + f.offset + i * step, "", element);
                    list.push_back(std::move(element));
                }
                break;
            }
            default:
                if (!value(f.kind, f.def, rec + f.offset, member_path(path, f.name), out[f.name])) return false;
            }
        }
        return true;
    }

  private:
    const Schema &s_;
    const qob_descriptor &d_;
    std::string &error_;

    bool fail(const std::string &path, const std::string &what)
    {
        // d_.name is not null here, because schema_of gives no model for a descriptor without a
        // name.
        error_ = message_at(path, d_.name, what);
        return false;
    }

    bool address(const uint8_t *at, const std::string &path, Json &out)
    {
        const auto a = load_member<qob_address>(at);
        if (!address_family_known(a.family)) return fail(path, "unknown address family " + std::to_string(a.family));
        out = Json::object();
        out["family"] = a.family;
        // Family 0 carries no address, so the object has the family member alone.
        if (a.family == 0) return true;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.bytes, text, sizeof text);
        out["address"] = text;
        return true;
    }

    bool value(Kind kind, uint32_t def, const uint8_t *at, const std::string &path, Json &out)
    {
        switch (kind) {
        case Kind::record: return record(def, at, path, out);
        case Kind::address: return address(at, path, out);
        case Kind::string: {
            const char *text = load_member<const char *>(at);
            // A null pointer becomes JSON null, which keeps it apart from an empty string, written
            // as "".
            out = text ? Json(text) : Json(nullptr);
            return true;
        }
        case Kind::boolean:
            if (*at > 1) return fail(path, "boolean " + std::to_string(*at));
            out = *at == 1;
            return true;
        case Kind::u8: out = *at; return true;
        case Kind::i32: out = load_member<int32_t>(at); return true;
        case Kind::u64: out = load_member<uint64_t>(at); return true;
        case Kind::i64: out = load_member<int64_t>(at); return true;
        // u32 and enumeration end here. Arrays, fixed arrays and choices do not, since record()
        // takes them apart itself and the parser allows none of them as an arm or element.
        default: out = load_member<uint32_t>(at); return true;
        }
    }
};

} // namespace

// On success out is the JSON text. On false it is the error message, or empty when an exception
// ended the work.
bool record_to_json(const void *record, const qob_descriptor &d, std::string &out, int indent) noexcept
{
    try {
        const Schema *schema = schema_of(&d);
        if (!schema || !record) {
            out = "bad descriptor";
            return false;
        }
        std::string error;
        Json tree;
        if (!Writer(*schema, d, error).record(0, static_cast<const uint8_t *>(record), "", tree)) {
            out = std::move(error);
            return false;
        }
        // The default handler would throw on invalid UTF-8, and the catch below would turn a
        // readable record into a failure with no message.
        out = tree.dump(indent, ' ', false, Json::error_handler_t::replace);
        return true;
    } catch (...) { /* out of memory */
        out.clear();
        return false;
    }
}

} // namespace qob

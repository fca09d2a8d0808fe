/* Reading a record from its JSON form (record_json.h). The document is
 * parsed whole, then walked with the schema model, writing each member
 * straight into the record; on any refusal the record's indirections are
 * freed through the codec's own free_record, so the record ends zero. A
 * parser callback refuses repeated members and deep nesting while parsing,
 * since the parsed tree would keep only the last of repeated members. */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "codec.h"
#include "item_format.h"
#include "record_json.h"
#include "record_json_path.h"

namespace qob {
namespace {

using Json = nlohmann::json;

constexpr int kMaxDepth = 64;

/* A refusal found by the parser callback. */
struct Refused {
    std::string reason;
};

Json parse_strict(std::string_view text)
{
    std::vector<std::set<std::string>> open_objects;
    const auto check = [&](int depth, Json::parse_event_t event, Json &parsed) {
        if (depth > kMaxDepth) throw Refused{"nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
        switch (event) {
        case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Json::parse_event_t::object_end: open_objects.pop_back(); break;
        case Json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                throw Refused{"repeated member \"" + parsed.get<std::string>() + "\""};
            break;
        default: break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), check);
}

class Reader {
  public:
    Reader(const Schema &schema, const qob_descriptor &d, std::string &error) : s_(schema), d_(d), error_(error) {}

    bool record(uint32_t def, const Json &j, uint8_t *rec, const std::string &path)
    {
        if (!j.is_object()) return fail(path, "expected an object");
        const Definition &definition = s_.defs[def];
        for (const auto &[key, value] : j.items())
            if (!is_member(definition, key)) return fail(member_path(path, key), "unknown member");
        for (const Field &f : definition.fields) {
            if (f.kind == Kind::choice) {
                if (!choice(f, j, rec, path)) return false;
                continue;
            }
            const auto it = j.find(f.name);
            if (it != j.end()) {
                if (!field(f, *it, rec, member_path(path, f.name))) return false;
            } else if (f.kind == Kind::record && !record(f.def, Json::object(), rec + f.offset, member_path(path, f.name))) {
                return false; /* an embedded record is there even when not written: its unions need discriminators */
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
        error_ = message_at(path, d_.name, what);
        return false;
    }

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
    bool integer(const Json &j, int64_t lo, uint64_t hi, uint64_t &bits, const std::string &path)
    {
        if (!j.is_number_integer()) return fail(path, "expected an integer");
        const int64_t v = j.get<int64_t>();
        const bool fits =
            j.is_number_unsigned() ? j.get<uint64_t>() <= hi : v >= lo && (v < 0 || static_cast<uint64_t>(v) <= hi);
        if (!fits)
            return fail(path, j.dump() + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        bits = j.is_number_unsigned() ? j.get<uint64_t>() : static_cast<uint64_t>(j.get<int64_t>());
        return true;
    }

    bool string(const Json &j, uint8_t *at, const std::string &path)
    {
        if (j.is_null()) return true;
        if (!j.is_string()) return fail(path, "expected a string or null");
        const auto &text = j.get_ref<const std::string &>();
        if (text.find('\0') != std::string::npos) return fail(path, "embedded NUL");
        if (text.size() > kMaxItem) return fail(path, "string too long");
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (!copy) return fail(path, "out of memory");
        std::memcpy(copy, text.c_str(), text.size() + 1);
        store_member(at, copy);
        return true;
    }

    bool address(const Json &j, uint8_t *at, const std::string &path)
    {
        if (!j.is_object()) return fail(path, "expected an object");
        for (const auto &[key, value] : j.items())
            if (key != "family" && key != "address") return fail(member_path(path, key), "unknown member");
        qob_address a{};
        const auto family = j.find("family");
        uint64_t bits = 0;
        if (family == j.end()) return fail(path, "missing family");
        if (!integer(*family, 0, UINT32_MAX, bits, member_path(path, "family"))) return false;
        if (!address_family_known(static_cast<uint32_t>(bits)))
            return fail(member_path(path, "family"), "unknown address family " + std::to_string(bits));
        a.family = static_cast<uint32_t>(bits);
        const auto text = j.find("address");
        if (a.family == 0) {
            if (text != j.end()) return fail(member_path(path, "address"), "family 0 has no address");
        } else {
            if (text == j.end() || !text->is_string()) return fail(member_path(path, "address"), "expected a string");
            const int af = a.family == 4 ? AF_INET : AF_INET6;
            if (inet_pton(af, text->get_ref<const std::string &>().c_str(), a.bytes) != 1)
                return fail(member_path(path, "address"), "not an IPv" + std::to_string(a.family) + " address");
        }
        std::memcpy(at, &a, sizeof a);
        return true;
    }

    bool value(Kind kind, uint32_t def, const Json &j, uint8_t *at, const std::string &path)
    {
        uint64_t bits = 0;
        switch (kind) {
        case Kind::record: return record(def, j, at, path);
        case Kind::string: return string(j, at, path);
        case Kind::address: return address(j, at, path);
        case Kind::boolean:
            if (!j.is_boolean()) return fail(path, "expected true or false");
            *at = j.get<bool>() ? 1 : 0;
            return true;
        case Kind::u8:
            if (!integer(j, 0, UINT8_MAX, bits, path)) return false;
            *at = static_cast<uint8_t>(bits);
            return true;
        case Kind::i32:
            if (!integer(j, INT32_MIN, INT32_MAX, bits, path)) return false;
            store_member(at, static_cast<uint32_t>(bits));
            return true;
        case Kind::u64:
            if (!integer(j, 0, UINT64_MAX, bits, path)) return false;
            store_member(at, bits);
            return true;
        case Kind::i64:
            if (!integer(j, INT64_MIN, INT64_MAX, bits, path)) return false;
            store_member(at, bits);
            return true;
        default: /* u32, enumeration */
            if (!integer(j, 0, UINT32_MAX, bits, path)) return false;
            store_member(at, static_cast<uint32_t>(bits));
            return true;
        }
    }

    bool array(const Field &f, const Json &j, uint8_t *rec, const std::string &path)
    {
        if (!j.is_array()) return fail(path, "expected a list");
        if (j.empty()) return true;
        const Definition &element = s_.defs[f.def];
        if (j.size() > UINT32_MAX || j.size() * element.min_encoded > kMaxItem) return fail(path, "too many elements");
        auto *items = static_cast<uint8_t *>(std::calloc(j.size(), element.size));
        if (!items) return fail(path, "out of memory");
        /* Count and pointer first, so that a refusal below frees what is there. */
        store_member(rec + f.offset, static_cast<uint32_t>(j.size()));
        store_member(rec + f.offset2, items);
        for (size_t i = 0; i < j.size(); ++i)
            if (!record(f.def, j[i], items + i * element.size, element_path(path, i))) return false;
        return true;
    }

    bool fixed(const Field &f, const Json &j, uint8_t *rec, const std::string &path)
    {
        if (!j.is_array() || j.size() != f.count)
            return fail(path, "expected a list of " + std::to_string(f.count) + " integers");
        const uint64_t step = scalar_size(f.element);
        for (uint32_t i = 0; i < f.count; ++i)
            if (!value(f.element, 0, j[i], rec + f.offset + i * step, element_path(path, i)))
                return false;
        return true;
    }

    bool field(const Field &f, const Json &j, uint8_t *rec, const std::string &path)
    {
        switch (f.kind) {
        case Kind::array: return array(f, j, rec, path);
        case Kind::fixed: return fixed(f, j, rec, path);
        default: return value(f.kind, f.def, j, rec + f.offset, path);
        }
    }

    bool choice(const Field &f, const Json &j, uint8_t *rec, const std::string &path)
    {
        const auto disc = j.find(f.disc_name);
        if (disc == j.end()) return fail(path, "missing discriminator " + f.disc_name);
        uint64_t bits = 0;
        if (!integer(*disc, 0, UINT32_MAX, bits, member_path(path, f.disc_name))) return false;
        const Arm *chosen = find_arm(f, static_cast<uint32_t>(bits));
        if (!chosen) return fail(path, "unknown discriminator " + std::to_string(bits) + " of " + f.disc_name);
        for (const Arm &arm : f.arms)
            if (&arm != chosen && j.contains(arm.name))
                return fail(member_path(path, arm.name),
                            "arm member does not match " + f.disc_name + " " + std::to_string(bits));
        store_member(rec + f.offset, static_cast<uint32_t>(bits));
        const auto it = j.find(chosen->name);
        const Json empty = Json::object();
        if (it == j.end() && chosen->kind != Kind::record) return true;
        return value(chosen->kind, chosen->def, it == j.end() ? empty : *it, rec + f.offset2,
                     member_path(path, chosen->name));
    }
};

} // namespace

bool record_from_json(std::string_view json, const qob_descriptor &d, void *record, std::string &error) noexcept
{
    const Schema *schema = schema_of(&d);
    if (!schema || !record) {
        error = "bad descriptor";
        return false;
    }
    try {
        error.clear();
        Json document;
        try {
            document = parse_strict(json);
        } catch (const Json::exception &e) {
            error = std::string("JSON: ") + e.what();
            return false;
        } catch (const Refused &refused) {
            error = "JSON: " + refused.reason;
            return false;
        }
        Reader reader(*schema, d, error);
        if (reader.record(0, document, static_cast<uint8_t *>(record), "")) return true;
    } catch (...) { /* out of memory while building a message or path */
        if (error.empty()) error = "out of memory";
    }
    free_record(*schema, 0, record);
    return false;
}

} // namespace qob

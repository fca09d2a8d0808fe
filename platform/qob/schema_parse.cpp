/* The named schema text parser. A small recursive-descent reader over the
 * grammar of qob.h: the named form requires every member's {name} and every
 * discriminator's <name>, since the JSON form keys members by them. Type
 * references are resolved to definition indices after the whole text is
 * read, then checked for cycles, which also yields the dependency order that
 * sizes and minimal encoded lengths are computed in. */
#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "schema.h"

namespace qob {
namespace {

/* Discriminators below this get a direct arm table. */
constexpr uint32_t kArmTableLimit = 1024;

// A cursor, pos_, moves forward over the text and is not moved back. A reader that returns false
// may already have consumed characters, so the caller must give up instead of trying another
// reading. References are stored as the type numbers in the text until resolve() runs. The text is
// only viewed and must outlive the parser.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool parse(Schema &out)
    {
        // Each successful definition consumes at least its "$N=", so the loop ends. Empty text is
        // refused, which lets later code rely on defs[0].
        while (pos_ < text_.size())
            if (!definition(out)) return false;
        return !out.defs.empty();
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;

    bool eat(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Yields '\0' at the end of the text. No rule accepts that character, so truncated input fails
    // in the reader that meets it and does not run past the end.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    bool number(uint32_t &value)
    {
        const char *begin = text_.data() + pos_;
        const char *end = text_.data() + text_.size();
        if (begin == end || *begin < '0' || *begin > '9') return false;
        const auto [stop, ec] = std::from_chars(begin, end, value);
        // The limit is 2147483647: 2147483648 still fits the uint32_t but is refused. value may
        // have been overwritten even when the result is false.
        if (ec != std::errc() || value > 0x7FFFFFFF) return false;
        pos_ += static_cast<size_t>(stop - begin);
        return true;
    }

    /* An identifier between open and close. */
    bool name(char open, char close, std::string &out)
    {
        if (!eat(open)) return false;
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            // Digits are accepted except in first place: {a1} is read whole, while {1a} stops at
            // once and fails as an empty name.
            if (!letter && !(pos_ > start && c >= '0' && c <= '9')) break;
            ++pos_;
        }
        if (pos_ == start) return false;
        out.assign(text_.substr(start, pos_ - start));
        return eat(close);
    }

    /* A reference "$N"; the number is resolved to an index later. */
    bool reference(uint32_t &number_out) { return eat('$') && number(number_out); }

    bool scalar(Kind &kind)
    {
        // An enumeration may name its type, as in [color]e. The name is checked for form and then
        // dropped, so the model is the same as for a plain e.
        if (peek() == '[') {
            std::string enum_name;
            if (!name('[', ']', enum_name)) return false;
            kind = Kind::enumeration;
            return eat('e');
        }
        switch (peek()) {
        case 'D': kind = Kind::u32; break;
        case 'd': kind = Kind::i32; break;
        case 'H': kind = Kind::u64; break;
        case 'h': kind = Kind::i64; break;
        case 'C': kind = Kind::u8; break;
        case 'b': kind = Kind::boolean; break;
        case 'e': kind = Kind::enumeration; break;
        case 's': kind = Kind::string; break;
        case 'y': kind = Kind::address; break;
        default: return false;
        }
        ++pos_;
        return true;
    }

    // The first character decides the form. $3 is a nested record, a($3) a counted array of
    // records, 4A(D) a fixed array with count 4 and element u32, and anything else must be a
    // scalar.
    bool member_type(Field &f)
    {
        if (peek() == '$') {
            f.kind = Kind::record;
            return reference(f.def);
        }
        if (peek() == 'a' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '(') {
            pos_ += 2;
            f.kind = Kind::array;
            return reference(f.def) && eat(')');
        }
        if (peek() >= '0' && peek() <= '9') {
            f.kind = Kind::fixed;
            if (!number(f.count) || f.count == 0 || !eat('A') || !eat('(') || !scalar(f.element)) return false;
            /* Fixed arrays hold numbers only: no strings or addresses in place. */
            return f.element != Kind::string && f.element != Kind::address && eat(')');
        }
        return scalar(f.kind);
    }

    bool choice(Field &f)
    {
        f.kind = Kind::choice;
        if (!eat('?') || !eat('(') || !name('<', '>', f.disc_name)) return false;
        while (eat(',')) {
            Arm arm{};
            if (!number(arm.value) || !eat(':') || !name('{', '}', arm.name)) return false;
            if (peek() == '$') {
                arm.kind = Kind::record;
                if (!reference(arm.def)) return false;
            } else if (!scalar(arm.kind)) {
                return false;
            }
            // A repeated value would make the arm ambiguous: the direct table would keep the last
            // one, the linear search in find_arm the first.
            for (const Arm &other : f.arms)
                if (other.value == arm.value) return false;
            f.arms.push_back(std::move(arm));
        }
        // At least one arm is required. The layout step takes the minimum encoded size over the
        // arms, starting from UINT64_MAX, and needs one to bring it down.
        if (f.arms.empty() || !eat(')')) return false;
        index_arms(f);
        return true;
    }

    /* A direct table from discriminator to arm when the values are small. */
    static void index_arms(Field &f)
    {
        uint32_t top = 0;
        for (const Arm &arm : f.arms) top = std::max(top, arm.value);
        // It is all or nothing: one value at or above the limit leaves arm_at empty and find_arm
        // searches the arms. A partial table would be wrong, because find_arm treats a value
        // beyond a non-empty table as unknown.
        if (top >= kArmTableLimit) return;
        // Arms with values 1 and 4 give a table of five entries: -1, 0, -1, -1, 1.
        f.arm_at.assign(top + 1, -1);
        for (size_t i = 0; i < f.arms.size(); ++i) f.arm_at[f.arms[i].value] = static_cast<int32_t>(i);
    }

    bool definition(Schema &out)
    {
        Definition def;
        if (!reference(def.number) || !eat('=')) return false;
        // Members follow each other without a separator, as in $1={a}D{b}s; and at the end of the
        // text the name reader fails, which ends the loop.
        while (peek() != ';') {
            Field f{};
            if (peek() == '?') {
                if (!choice(f)) return false;
            } else if (!name('{', '}', f.name) || !member_type(f)) {
                return false;
            }
            def.fields.push_back(std::move(f));
        }
        ++pos_;
        if (def.fields.empty()) return false;
        out.defs.push_back(std::move(def));
        return true;
    }
};

/* Member names of one definition as the JSON form sees them. */
bool names_unique(const Definition &def)
{
    // A choice adds its discriminator and arms to the same JSON object as the plain members, so
    // they all share one set of names. Two arms of one choice may not share a name either,
    // although only one is written at a time. The views point into def, which stays unchanged
    // here.
    std::unordered_set<std::string_view> seen;
    for (const Field &f : def.fields) {
        if (f.kind != Kind::choice) {
            if (!seen.insert(f.name).second) return false;
            continue;
        }
        if (!seen.insert(f.disc_name).second) return false;
        for (const Arm &arm : f.arms)
            if (!seen.insert(arm.name).second) return false;
    }
    return true;
}

/* Replaces type numbers by definition indices. */
bool resolve(Schema &schema)
{
    // References are overwritten in place, so this must run exactly once per schema: a second pass
    // would take indices for type numbers. If the definitions are numbered 10 and 20, a reference
    // to 20 becomes 1.
    std::unordered_map<uint32_t, uint32_t> index;
    for (uint32_t i = 0; i < schema.defs.size(); ++i)
        if (!index.emplace(schema.defs[i].number, i).second) return false;
    const auto lookup = [&](uint32_t &ref) {
        const auto it = index.find(ref);
        if (it == index.end()) return false;
        ref = it->second;
        return true;
    };
    for (Definition &def : schema.defs) {
        if (!names_unique(def)) return false;
        for (Field &f : def.fields) {
            if ((f.kind == Kind::record || f.kind == Kind::array) && !lookup(f.def)) return false;
            for (Arm &arm : f.arms)
                if (arm.kind == Kind::record && !lookup(arm.def)) return false;
        }
    }
    return true;
}

/* Depth-first post-order over the uses; false on a cycle. */
bool order_defs(Schema &schema)
{
    // A definition is active while the ones it uses are being visited, so meeting an active one
    // again means it uses itself, directly or through others. If 0 uses 1 and 1 uses 2, the order
    // comes out as 2, 1, 0, and lay_out finds the sizes it needs already set.
    enum : uint8_t { unvisited, active, done };
    std::vector<uint8_t> state(schema.defs.size(), unvisited);
    const auto visit = [&](auto &self, uint32_t d) -> bool {
        if (state[d] == done) return true;
        if (state[d] == active) return false;
        state[d] = active;
        for (const Field &f : schema.defs[d].fields) {
            if ((f.kind == Kind::record || f.kind == Kind::array) && !self(self, f.def)) return false;
            for (const Arm &arm : f.arms)
                if (arm.kind == Kind::record && !self(self, arm.def)) return false;
        }
        state[d] = done;
        schema.order.push_back(d);
        return true;
    };
    // Starting from every definition also orders those that the first one does not reach, and
    // finds cycles among them.
    for (uint32_t d = 0; d < schema.defs.size(); ++d)
        if (!visit(visit, d)) return false;
    return true;
}

} // namespace

bool parse_named(std::string_view text, Schema &out)
{
    out = Schema{};
    Parser parser(text);
    // The order of the steps matters: order_defs indexes defs with the references, which are valid
    // indices only after resolve. On failure out is emptied, so no half-resolved model is left
    // with the caller.
    if (!parser.parse(out) || !resolve(out) || !order_defs(out)) {
        out = Schema{};
        return false;
    }
    return true;
}

} // namespace qob

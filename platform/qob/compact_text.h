/* Derivation of a schema text's compact form from its named form: every
 * {name}, [enum-name] and <disc-name> dropped, "." put after each $N that does
 * not open a definition. A lexical pass, constexpr so that compiled-in
 * descriptors get their compact texts at compile time from the same code that
 * qob_compact_text runs (which first checks the text with the parser). */
#ifndef QOB_COMPACT_TEXT_H
#define QOB_COMPACT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qob {

/* Writes the compact form of named into out (cap bytes with the NUL). Its
 * length, or -1 (out then holds "" when cap > 0) for an unclosed or empty
 * bracket, a stray closing bracket, a "$" without digits, or too small out. */
constexpr int32_t derive_compact(std::string_view named, char *out, size_t cap) noexcept
{
    size_t n = 0;
    bool overflow = false;
    const auto put = [&](char c) {
        if (n + 1 >= cap)
            overflow = true;
        else
            out[n++] = c;
    };
    const auto fail = [&]() {
        if (cap > 0) out[0] = '\0';
        return int32_t{-1};
    };
    bool definition_start = true;
    for (size_t i = 0; i < named.size(); ++i) {
        const char c = named[i];
        if (c == '{' || c == '[' || c == '<') {
            const char close = c == '{' ? '}' : c == '[' ? ']' : '>';
            const size_t end = named.find(close, i + 1);
            if (end == std::string_view::npos || end == i + 1) return fail();
            i = end;
            continue;
        }
        if (c == '}' || c == ']' || c == '>') return fail();
        if (c == '$') {
            put(c);
            size_t digits = 0;
            while (i + 1 < named.size() && named[i + 1] >= '0' && named[i + 1] <= '9') {
                put(named[++i]);
                ++digits;
            }
            if (digits == 0) return fail();
            if (!definition_start) put('.');
            definition_start = false;
            continue;
        }
        put(c);
        definition_start = c == ';';
    }
    if (overflow || cap == 0) return fail();
    out[n] = '\0';
    return static_cast<int32_t>(n);
}

/* A compact text computed at compile time, for descriptors: N bounds its
 * size (a named text of L characters has a compact form of at most 2 L). */
template <size_t N> struct CompactText {
    char text[N]{};
};

template <size_t N> consteval CompactText<2 * N> compact_of(const char (&named)[N])
{
    CompactText<2 * N> compact;
    if (derive_compact(std::string_view(named, N - 1), compact.text, 2 * N) < 0)
        throw "malformed named schema text"; /* a compile-time error, never thrown at run time */
    return compact;
}

} // namespace qob

#endif

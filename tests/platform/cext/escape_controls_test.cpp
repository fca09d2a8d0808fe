// The escaping of outside text: what is kept, what becomes \xHH, and how a
// text is cut when the destination is short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cext.h"

namespace {

std::string escaped(const char *src)
{
    char out[256];
    const size_t length = cext_escape_controls(out, sizeof out, src);
    EXPECT_EQ(length, std::string(out).size()) << src;
    return out;
}

TEST(EscapeControls, KeepsPrintableTextAndEscapesTheRest)
{
    const struct {
        const char *name, *src, *expected;
    } cases[] = {
        {"printable ASCII", "eth0 up: 100% [ok] ~", "eth0 up: 100% [ok] ~"},
        {"empty", "", ""},
        {"screen clear and title", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"every C0 kind", "\x01\t\n\r\x1f", "\\x01\\x09\\x0a\\x0d\\x1f"},
        {"DEL",
         "a\x7f"
         "b",
         "a\\x7fb"},
        {"backslash", "C:\\x1b", "C:\\x5cx1b"},
        {"C1 controls in UTF-8", "\xc2\x80|\xc2\x9b|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f"},
        {"first printable above C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"three and four bytes", "\xe2\x80\x94 \xf0\x9f\x93\x88", "\xe2\x80\x94 \xf0\x9f\x93\x88"},
        {"8-bit CSI alone",
         "\x9b"
         "31m",
         "\\x9b31m"},
        {"stray continuation", "a\x80", "a\\x80"},
        {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"overlong three bytes", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"character cut by the end", "ok\xe2\x80", "ok\\xe2\\x80"},
        {"lead byte before ASCII",
         "\xc3"
         "A",
         "\\xc3A"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped(c.src), c.expected) << c.name;
}

// A short destination keeps whole escapes and whole characters only, and the
// result tells the length the whole text needs.
TEST(EscapeControls, CutsBeforeTheFirstUnitThatDoesNotFit)
{
    const char *src = "ab\x1b\xc3\xa9z"; // escaped: ab \x1b é z, 2 + 4 + 2 + 1 = 9 bytes
    const struct {
        size_t size;
        const char *expected;
    } cases[] = {
        {1, ""}, {3, "ab"}, {6, "ab"}, {7, "ab\\x1b"}, {8, "ab\\x1b"}, {9, "ab\\x1b\xc3\xa9"}, {10, "ab\\x1b\xc3\xa9z"},
    };
    for (const auto &c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(cext_escape_controls(out, c.size, src), 9u) << c.size;
        EXPECT_STREQ(out, c.expected) << c.size;
        EXPECT_EQ(out[c.size], '#') << "written beyond the destination at size " << c.size;
    }
}

TEST(EscapeControls, MeasuresWithoutDestinationAndTakesNullAsEmpty)
{
    EXPECT_EQ(cext_escape_controls(nullptr, 0, "\x1b[0m"), 7u);
    char out[4] = "###";
    EXPECT_EQ(cext_escape_controls(out, 0, "x"), 1u);
    EXPECT_EQ(out[0], '#'); // a size of 0 writes nothing
    EXPECT_EQ(cext_escape_controls(out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
}

} // namespace

/* The hex dump and the printable path, in the layout of the classic
 * canonical dump: eight-digit offset, two groups of eight bytes, then the
 * printable bytes between bars. */
#include "text_out.h"

#include <cstdio>

namespace quarn_tool {
namespace {

bool is_printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

} // namespace

std::string hex_dump(const unsigned char *bytes, size_t len)
{
    std::string out;
    char cell[32];
    for (size_t line = 0; line < len; line += 16) {
        std::snprintf(cell, sizeof cell, "%08zx ", line);
        out += cell;
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i % 8 == 0)
                out += ' ';
            if (i < len) {
                std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
                out += cell;
                ascii += is_printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += " |" + ascii + "|\n";
    }
    return out;
}

std::string printable(const char *text)
{
    std::string out;
    char cell[8];
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (is_printable(c) && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(cell, sizeof cell, "\\x%02x", c);
            out += cell;
        }
    }
    return out;
}

} // namespace quarn_tool

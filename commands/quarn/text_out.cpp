/* The hex dump, in the layout of the classic canonical dump: eight-digit
 * offset, two groups of eight bytes, then the printable bytes between bars;
 * and the printable path. */
#include "text_out.h"

#include <cstdio>

#include "cext.h"

namespace quarn_tool {
namespace {

bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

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
            if (i % 8 == 0) out += ' ';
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
    std::string out(cext_escape_controls(nullptr, 0, text), '\0');
    cext_escape_controls(out.data(), out.size() + 1, text);
    return out;
}

} // namespace quarn_tool

// ixo_show_trace: shows the detection process's trace buffers. The options
// choose the buffers; the trace library reads them and calls back to turn
// each record into text. The exit status is the trace library's result.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ixo_trace_messages.h"
#include "platform/cext/cext.h"
#include "platform/mirtel/mirtel.h"

namespace {

using namespace ixo_trace;

constexpr const char *kOwnOptions = "BEDIATWGC";

struct Buffer {
    char option;
    unsigned bit;
    const char *name;
    Decoder decode;
};

// The seven that may be shown together come first, in the order they are
// shown; the events buffer is only ever shown alone.
constexpr Buffer kBuffers[] = {
    {'E', 0x01, "ixo/errors", decode_errors},       {'B', 0x02, "ixo/basic", decode_basic},
    {'D', 0x04, "ixo/func", decode_func},           {'I', 0x08, "ixo/internal", decode_internal},
    {'W', 0x10, "ixo/pybasic", decode_pybasic},     {'C', 0x20, "ixo/pyerror", decode_pyerror},
    {'G', 0x40, "ixo/pydetails", decode_pydetails}, {'T', 0x80, "ixo/events", decode_events},
};
constexpr unsigned kAll = 0xFF;
constexpr size_t kCombinable = 7;

// Stays valid for the whole call into the trace library.
const char *g_names[kCombinable + 1];

// The option string: the trace library's letters, then ours; null when it
// cannot be allocated.
char *option_string(int argc, char **argv) noexcept
{
    const char *library = mirtel_options(argc, argv);
    if (!library) return strdup(kOwnOptions);
    const size_t size = std::strlen(library) + std::strlen(kOwnOptions) + 1;
    char *s = static_cast<char *>(std::malloc(size));
    if (s) std::snprintf(s, size, "%s%s", library, kOwnOptions);
    return s;
}

unsigned selection_of(int argc, char **argv, const char *options) noexcept
{
    unsigned selection = 0;
    for (int c; (c = _getopt(argc, argv, options)) != -1;) {
        if (c == 'A') {
            selection = kAll;
            continue;
        }
        for (const Buffer &b : kBuffers) {
            if (c == b.option) selection |= b.bit;
        }
    }
    return selection;
}

// The buffer when the selection is exactly one buffer, else null.
const Buffer *only_buffer(unsigned selection) noexcept
{
    for (const Buffer &b : kBuffers) {
        if (selection == b.bit) return &b;
    }
    return nullptr;
}

int show(int argc, char **argv, Decoder decode) noexcept
{
    return mirtel_show(argc, argv, kOwnOptions, 0, decode, g_names);
}

int show_one(int argc, char **argv, const Buffer &b) noexcept
{
    g_names[0] = b.name;
    g_names[1] = nullptr;
    return show(argc, argv, b.decode);
}

} // namespace

int main(int argc, char **argv)
{
    char *options = option_string(argc, argv);
    if (!options) {
        std::printf("Not enough memory for option processing.\n");
        return show_one(argc, argv, kBuffers[0]);
    }
    const unsigned selection = selection_of(argc, argv, options);
    std::free(options);
    if (selection == 0) return show_one(argc, argv, kBuffers[0]);
    if (const Buffer *b = only_buffer(selection)) return show_one(argc, argv, *b);
    size_t n = 0;
    for (size_t i = 0; i < kCombinable; ++i) {
        if (selection & kBuffers[i].bit) g_names[n++] = kBuffers[i].name;
    }
    g_names[n] = nullptr;
    return show(argc, argv, decode_combined);
}

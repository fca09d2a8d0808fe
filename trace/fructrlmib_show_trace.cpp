// fructrlmib_show_trace: shows the FRU control MIB component's trace
// buffers: -E the errors, -I the information, -A both (the last of them
// wins). The exit status is the trace library's result, or 1 when no buffer
// was chosen.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fructrlmib_trace_messages.h"
#include "platform/cext/cext.h"
#include "platform/mirtel/mirtel.h"

namespace {

constexpr const char *kOwnOptions = "EIA";
constexpr char kArgumentMissing[] = "Argument Missing:\n\t-A  :All traces\n\t-I  :Info traces\n\t-E  :Error traces\n";

char g_buffers[2][64] = {"fructrlmib/error", "fructrlmib/info"};
// Room for both names and the null that ends the list.
const char *g_names[3];

// kNone marks that none of our letters was seen, even if others were.
enum Choice { kNone, kErrors, kInfo, kBoth };

int argument_missing() noexcept
{
    std::fputs(kArgumentMissing, stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *library = mirtel_options(argc, argv);
    char *joined = nullptr;
    if (library) {
        // Both strings and the terminator.
        const size_t size = std::strlen(library) + std::strlen(kOwnOptions) + 1;
        joined = static_cast<char *>(std::calloc(size, 1));
        if (!joined) {
            std::fputs("Not enough memory for option processing.\n", stderr);
            return 1;
        }
        std::snprintf(joined, size, "%s%s", library, kOwnOptions);
    }
    const char *options = joined ? joined : kOwnOptions;
    Choice choice = kNone;
    // The first option is read ahead of the loop, so a command line without options ends with the
    // usage text; the loop then starts from this result.
    int c = _getopt(argc, argv, options);
    if (c == -1) {
        std::free(joined);
        return argument_missing();
    }
    for (; c != -1; c = _getopt(argc, argv, options)) {
        // Each letter replaces the choice instead of adding to it: -E -I shows only the
        // information, and -A -E only the errors. Other letters leave it as it is.
        if (c == 'A')
            choice = kBoth;
        else if (c == 'I')
            choice = kInfo;
        else if (c == 'E')
            choice = kErrors;
    }
    if (choice == kNone) {
        std::free(joined);
        return argument_missing();
    }
    // Errors come first when both are chosen; a single choice fills slot 0 and the null follows
    // it.
    size_t n = 0;
    if (choice == kErrors || choice == kBoth) g_names[n++] = g_buffers[0];
    if (choice == kInfo || choice == kBoth) g_names[n++] = g_buffers[1];
    g_names[n] = nullptr;
    const int rc = mirtel_show(argc, argv, kOwnOptions, 0, ixo_trace::decode_fructrlmib, g_names);
    std::free(joined);
    return rc;
}

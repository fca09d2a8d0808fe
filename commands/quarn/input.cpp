/* Input files are read in chunks and refused past kMaxInput, so a huge or
 * endless input (a device, a pipe) cannot exhaust memory. */
#include "input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quarn_tool {

bool read_input(const std::string &file, std::string &out, std::string &error)
{
    struct Close {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Close> owned;
    FILE *in = stdin;
    if (file != "-") {
        owned.reset(std::fopen(file.c_str(), "rb"));
        if (!owned) {
            error = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        in = owned.get();
    }
    out.clear();
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        if (out.size() + n > kMaxInput) {
            error = file + " is larger than " + std::to_string(kMaxInput >> 20) + " MiB";
            return false;
        }
        out.append(chunk, n);
    }
    if (std::ferror(in)) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace quarn_tool

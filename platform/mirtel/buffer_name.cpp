/* The buffer name check: a whitelist of characters, so that nothing the file
 * system would read specially can pass. */
#include "buffer_name.h"

#include <cstring>

namespace mirtel {
namespace {

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

} // namespace

std::vector<std::string> name_components(const char *name)
{
    std::vector<std::string> parts;
    if (name == nullptr) return parts;
    const size_t length = std::strlen(name);
    if (length == 0 || length > kMaxNameLength) return parts;
    std::string part;
    for (size_t i = 0; i <= length; ++i) {
        const char c = name[i];
        if (c == '/' || c == '\0') {
            if (part.empty() || part[0] == '.') return {};
            parts.push_back(std::move(part));
            part.clear();
        } else if (name_char(c)) {
            part.push_back(c);
        } else {
            return {};
        }
    }
    return parts;
}

} // namespace mirtel

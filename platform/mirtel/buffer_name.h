/* Buffer names: the only text from a caller that becomes a path, so they are
 * checked before anything is opened. A name is one or more components of
 * [A-Za-z0-9_-] (and '.' not at the start) separated by '/'; this rules out
 * "..", ".", absolute names, empty components and the temporary files the
 * writer makes (they start with '.'). */
#ifndef MIRTEL_BUFFER_NAME_H
#define MIRTEL_BUFFER_NAME_H

#include <string>
#include <vector>

namespace mirtel {

constexpr size_t kMaxNameLength = 200;

// The components of name, or an empty list when name is not a valid buffer
// name (or null).
std::vector<std::string> name_components(const char *name);

} // namespace mirtel

#endif

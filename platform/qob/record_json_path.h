/* How the JSON form names a member in its messages, shared by reading and
 * writing: member names joined by ".", list elements as "[i]", and the type's
 * name for the record itself ("change_list[0].data[2].value: ..."). */
#ifndef QOB_RECORD_JSON_PATH_H
#define QOB_RECORD_JSON_PATH_H

#include <string>
#include <string_view>

namespace qob {

inline std::string member_path(const std::string &path, std::string_view name)
{
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

inline std::string element_path(const std::string &path, size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

/* "path: what", the type's name standing for an empty path. */
inline std::string message_at(const std::string &path, const char *type, const std::string &what)
{
    return (path.empty() ? std::string(type) : path) + ": " + what;
}

} // namespace qob

#endif

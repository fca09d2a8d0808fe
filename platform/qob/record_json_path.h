/* How the JSON form names a member in its messages, shared by reading and
 * writing: member names joined by ".", list elements as "[i]", and the type's
 * name for the record itself ("change_list[0].data[2].value: ..."). */
#ifndef QOB_RECORD_JSON_PATH_H
#define QOB_RECORD_JSON_PATH_H

#include <cstddef>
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

/* Where a value sits, as a chain of the reader's frames back to the record
 * (the default Where). The text is made only for a message: reading a long
 * list would otherwise build a path for every member of every element. */
class Where {
  public:
    Where() = default;
    Where member(std::string_view name) const { return Where(this, name, 0, false); }
    Where element(size_t index) const { return Where(this, {}, index, true); }

    std::string path() const
    {
        if (!parent_) return {};
        const std::string above = parent_->path();
        return element_ ? element_path(above, index_) : member_path(above, name_);
    }

  private:
    const Where *parent_ = nullptr; /* lives in a caller's frame, so outlives this */
    std::string_view name_;
    size_t index_ = 0;
    bool element_ = false; /* a member's name can be "" */

    Where(const Where *parent, std::string_view name, size_t index, bool element)
        : parent_(parent), name_(name), index_(index), element_(element)
    {
    }
};

/* "path: what", the type's name standing for an empty path. */
inline std::string message_at(const std::string &path, const char *type, const std::string &what)
{
    return (path.empty() ? std::string(type) : path) + ": " + what;
}

} // namespace qob

#endif

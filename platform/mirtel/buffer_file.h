/* Opening buffer files: walking the name's folders under the trace folder
 * without following links, creating a missing buffer so that two processes
 * racing to create it end with one valid file, checking the header, and
 * mapping the file shared. The mapping owns the file's memory. */
#ifndef MIRTEL_BUFFER_FILE_H
#define MIRTEL_BUFFER_FILE_H

#include <cstddef>
#include <cstdint>

#include "layout.h"

namespace mirtel {

class Mapping {
public:
    Mapping() = default;
    Mapping(void *addr, size_t size) : addr_(addr), size_(size) {}
    Mapping(Mapping &&other) noexcept;
    Mapping &operator=(Mapping &&other) noexcept;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping();

    FileHeader *header() const { return static_cast<FileHeader *>(addr_); }
    Slot *slots() const { return reinterpret_cast<Slot *>(static_cast<char *>(addr_) + sizeof(FileHeader)); }
    uint32_t slot_count() const { return header()->slot_count; }

private:
    void *addr_ = nullptr;
    size_t size_ = 0;
};

// Opens the buffer name read-write, creating it (and its folders, 0700) when
// missing. 0 or a MIRTEL_E_* code.
int32_t map_for_writing(const char *name, Mapping &out) noexcept;

// Opens the buffer name read-only. 0 with missing set when there is no such
// buffer (nothing traced yet), or a MIRTEL_E_* code.
int32_t map_for_reading(const char *name, Mapping &out, bool &missing) noexcept;

} // namespace mirtel

#endif

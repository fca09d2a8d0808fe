/* Opening buffer files: walking the name's folders under the trace folder
 * without following links, creating a missing buffer (every block reserved)
 * so that two processes racing to create it end with one valid file, and
 * checking the header once. Any process that can write the file can rewrite
 * its header or truncate it later, so the checked slot count is kept here and
 * used for every index. Writers map the file shared; readers read it with
 * pread, which meets a truncated file as a short read instead of a signal.
 * A writer does not re-check the size per record: only a process that could
 * as well kill it can truncate its 0600 file, and a check would cost a system
 * call on the fast path without closing the window before the stores. */
#ifndef MIRTEL_BUFFER_FILE_H
#define MIRTEL_BUFFER_FILE_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "layout.h"

namespace mirtel {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    void reset(int fd);
    int get() const { return fd_; }

  private:
    int fd_;
};

// An open buffer file whose header passed check_layout, with the slot count
// it had then.
class BufferFile {
  public:
    BufferFile() = default;
    BufferFile(Fd fd, uint32_t slot_count) : fd_(std::move(fd)), slot_count_(slot_count) {}

    int fd() const { return fd_.get(); }
    uint32_t slot_count() const { return slot_count_; }
    size_t bytes() const { return file_size(slot_count_); }
    // Reads size bytes at offset at: 0, MIRTEL_E_DAMAGED when the file ends
    // before them, or MIRTEL_E_IO.
    int32_t read(void *into, size_t size, uint64_t at) const noexcept;

  private:
    Fd fd_;
    uint32_t slot_count_ = 0;
};

// A writer's shared mapping of a whole buffer file.
class Mapping {
  public:
    Mapping() = default;
    Mapping(BufferFile file, void *addr) : file_(std::move(file)), addr_(addr) {}
    Mapping(Mapping &&other) noexcept;
    Mapping &operator=(Mapping &&other) noexcept;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping();

    FileHeader *header() const { return static_cast<FileHeader *>(addr_); }
    Slot *slots() const { return reinterpret_cast<Slot *>(static_cast<char *>(addr_) + sizeof(FileHeader)); }
    uint32_t slot_count() const { return file_.slot_count(); }

  private:
    BufferFile file_;
    void *addr_ = nullptr;
};

// Opens the buffer name read-write, creating it (and its folders, 0700) when
// missing, and maps it once every block of it is reserved. 0 or a MIRTEL_E_*
// code, MIRTEL_E_NO_SPACE when the blocks cannot be had.
int32_t map_for_writing(const char *name, Mapping &out) noexcept;

// Opens the buffer name read-only. 0 with missing set when there is no such
// buffer (nothing traced yet), or a MIRTEL_E_* code.
int32_t open_for_reading(const char *name, BufferFile &out, bool &missing) noexcept;

} // namespace mirtel

#endif

/* Buffer files on disk. Every step below the trace folder goes through
 * openat with O_NOFOLLOW from the folder's descriptor, so a link planted in
 * the folder cannot lead outside it. A new buffer is built complete in a
 * temporary file and linked into place with linkat, which never replaces an
 * existing file: of two racing creators one link wins, the other opens the
 * winner's file. Files are opened O_NONBLOCK and must be regular files, so a
 * FIFO or device planted under a buffer name is refused, not waited on.
 *
 * A buffer's blocks are reserved with fallocate(2) before anyone maps it: a
 * store into a page with no block behind it faults when the disk is full, so
 * the full disk has to show as an error here. posix_fallocate is not used:
 * on a filesystem without fallocate it writes a byte per block instead and
 * reports success either way, hiding what was reserved. Writers reserve
 * again at open (a no-op on a reserved file) for files left sparse by an
 * older library. */
#include "buffer_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "buffer_name.h"
#include "plok.h"
#include "settings.h"

namespace mirtel {
namespace {

constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// mkdir -p of the trace folder itself, 0700 for what it creates.
bool make_root(const std::string &root)
{
    for (size_t i = 1; i <= root.size(); ++i) {
        if (i == root.size() || root[i] == '/') {
            const std::string prefix = root.substr(0, i);
            if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// The folder holding the buffer's file, as a descriptor; folder.get() < 0
// with 0 returned when it does not exist and create is false.
int32_t open_folder(const std::vector<std::string> &parts, bool create, Fd &folder)
{
    const std::string root = trace_folder();
    if (root.empty()) return code(MIRTEL_E_NO_FOLDER);
    if (create && !make_root(root)) return code(MIRTEL_E_IO);
    folder.reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return errno == ENOENT && !create ? 0 : code(MIRTEL_E_IO);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (create && mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return code(MIRTEL_E_IO);
        const int next = openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            folder.reset(-1);
            return errno == ENOENT && !create ? 0 : code(MIRTEL_E_IO);
        }
        folder.reset(next);
    }
    return 0;
}

bool write_all(int fd, const void *data, size_t size, off_t at)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

int32_t reserve_blocks(int fd, size_t bytes)
{
    if (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) return 0;
    return code(errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? MIRTEL_E_NO_SPACE : MIRTEL_E_IO);
}

int32_t create_buffer(int folder, const std::string &leaf)
{
    static std::atomic<unsigned> counter{0};
    std::string temp;
    Fd fd;
    for (int attempt = 0; fd.get() < 0; ++attempt) {
        if (attempt == 100) return code(MIRTEL_E_IO);
        temp = ".new." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd.reset(openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST) return code(MIRTEL_E_IO);
    }
    FileHeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kFormatVersion;
    header.header_size = sizeof(FileHeader);
    header.slot_size = sizeof(Slot);
    header.slot_count = slots_for_new_buffer();
    int32_t rc = reserve_blocks(fd.get(), file_size(header.slot_count));
    if (rc == 0 && !write_all(fd.get(), &header, sizeof header, 0)) rc = code(MIRTEL_E_IO);
    if (rc == 0 && linkat(folder, temp.c_str(), folder, leaf.c_str(), 0) != 0 && errno != EEXIST)
        rc = code(MIRTEL_E_IO);
    unlinkat(folder, temp.c_str(), 0);
    return rc;
}

// Checks the open file's header; out keeps the descriptor and the slot count.
int32_t check_file(Fd fd, BufferFile &out)
{
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return code(MIRTEL_E_IO);
    if (!S_ISREG(st.st_mode)) return code(MIRTEL_E_DAMAGED);
    FileHeader header{};
    const ssize_t got = pread(fd.get(), &header, sizeof header, 0);
    if (got < 0) return code(MIRTEL_E_IO);
    if (static_cast<size_t>(got) < sizeof header) return code(MIRTEL_E_DAMAGED);
    if (const int32_t rc = check_layout(header, static_cast<size_t>(st.st_size))) return rc;
    out = BufferFile(std::move(fd), header.slot_count);
    return 0;
}

int32_t map_file(BufferFile file, Mapping &out)
{
    if (const int32_t rc = reserve_blocks(file.fd(), file.bytes())) return rc;
    void *addr = mmap(nullptr, file.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
    if (addr == MAP_FAILED) return code(MIRTEL_E_IO);
    out = Mapping(std::move(file), addr);
    return 0;
}

int32_t open_buffer(const char *name, bool writable, BufferFile &out, bool &missing)
{
    missing = false;
    const std::vector<std::string> parts = name_components(name);
    if (parts.empty()) return code(MIRTEL_E_INVALID);
    Fd folder;
    if (const int32_t rc = open_folder(parts, writable, folder)) return rc;
    if (folder.get() < 0) {
        missing = true;
        return 0;
    }
    const int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd(openat(folder.get(), parts.back().c_str(), flags));
    if (fd.get() < 0 && errno == ENOENT) {
        if (!writable) {
            missing = true;
            return 0;
        }
        if (const int32_t rc = create_buffer(folder.get(), parts.back())) return rc;
        fd.reset(openat(folder.get(), parts.back().c_str(), flags));
    }
    if (fd.get() < 0) return code(errno == ELOOP ? MIRTEL_E_DAMAGED : MIRTEL_E_IO);
    return check_file(std::move(fd), out);
}

} // namespace

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0) close(fd_);
}

void Fd::reset(int fd)
{
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

int32_t BufferFile::read(void *into, size_t size, uint64_t at) const noexcept
{
    char *p = static_cast<char *>(into);
    while (size > 0) {
        const ssize_t n = pread(fd_.get(), p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return code(MIRTEL_E_IO);
        if (n == 0) return code(MIRTEL_E_DAMAGED);
        p += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

Mapping::Mapping(Mapping &&other) noexcept : file_(std::move(other.file_)), addr_(std::exchange(other.addr_, nullptr))
{
}

Mapping &Mapping::operator=(Mapping &&other) noexcept
{
    if (this != &other) {
        if (addr_ != nullptr) munmap(addr_, file_.bytes());
        file_ = std::move(other.file_);
        addr_ = std::exchange(other.addr_, nullptr);
    }
    return *this;
}

Mapping::~Mapping()
{
    if (addr_ != nullptr) munmap(addr_, file_.bytes());
}

int32_t map_for_writing(const char *name, Mapping &out) noexcept
{
    try {
        bool missing = false;
        BufferFile file;
        if (const int32_t rc = open_buffer(name, true, file, missing)) return rc;
        return map_file(std::move(file), out);
    } catch (...) { // the only throw is a failed allocation
        return code(MIRTEL_E_NO_MEMORY);
    }
}

int32_t open_for_reading(const char *name, BufferFile &out, bool &missing) noexcept
{
    try {
        return open_buffer(name, false, out, missing);
    } catch (...) {
        missing = false;
        return code(MIRTEL_E_NO_MEMORY);
    }
}

} // namespace mirtel

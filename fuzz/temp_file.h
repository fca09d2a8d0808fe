// A regular file that a fuzz target rewrites and that disappears with the
// process.
//
// It lives under TMPDIR when that is set, else in /dev/shm when there is one:
// on a disk file system, cutting a file to nothing and closing it makes the
// kernel write it out, once per input. The file stays open, and a rewrite is
// one pwrite and one ftruncate, not an open and a close per input.
#ifndef IXO_FUZZ_TEMP_FILE_H
#define IXO_FUZZ_TEMP_FILE_H

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"

class TempFile {
  public:
    explicit TempFile(const char *stem)
    {
        std::string pattern = directory() + "/" + stem + "-XXXXXX";
        fd_ = mkstemp(pattern.data());
        FUZZ_CHECK(fd_ >= 0);
        path_ = pattern;
    }
    ~TempFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // Replaces the file's content with the bytes.
    void write(const void *data, size_t size) const
    {
        FUZZ_CHECK(pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size));
        FUZZ_CHECK(ftruncate(fd_, static_cast<off_t>(size)) == 0);
    }
    const char *path() const { return path_.c_str(); }

  private:
    static std::string directory()
    {
        const char *dir = std::getenv("TMPDIR");
        if (dir && *dir) return dir;
        if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
        return "/tmp";
    }

    int fd_ = -1;
    std::string path_;
};

#endif

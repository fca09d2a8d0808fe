// A file under the temporary directory that a fuzz target rewrites and that
// disappears with the process.
#ifndef IXO_FUZZ_TEMP_FILE_H
#define IXO_FUZZ_TEMP_FILE_H

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "fuzz_check.h"

class TempFile {
  public:
    explicit TempFile(const char *stem)
    {
        const char *dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
        const int fd = mkstemp(pattern.data());
        FUZZ_CHECK(fd >= 0);
        close(fd);
        path_ = pattern;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // Replaces the file's content with the bytes.
    void write(const void *data, size_t size) const
    {
        std::FILE *f = std::fopen(path_.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
        FUZZ_CHECK(std::fclose(f) == 0);
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

#endif

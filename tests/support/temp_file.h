// A file with exact bytes in the temporary directory, removed with the object:
// mapping-file tests need line feeds, carriage returns and a missing final
// line feed written exactly as given.
#ifndef IXO_TEST_TEMP_FILE_H
#define IXO_TEST_TEMP_FILE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ixotest {

class TempFile {
  public:
    explicit TempFile(std::string_view bytes)
    {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/ixo-test-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        if (!ok) throw std::runtime_error("write failed");
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const char *path() const noexcept { return path_.c_str(); }

  private:
    std::string path_;
};

} // namespace ixotest

#endif

/* The shared test fixture. Each test gets a fresh folder under TMPDIR (or
 * /tmp), removed afterwards, and a clean set of quarn settings. */
#include "quarn_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace quarn_test {

Conn::~Conn() { unbind(); }

int32_t Conn::bind(const std::string &path, uint32_t options)
{
    // The earlier binding is released first because the bind overwrites c_; the result of that
    // release is dropped.
    unbind();
    return _quarn_bind(&c_, path.c_str(), options);
}

int32_t Conn::unbind()
{
    if (c_ == nullptr) return 0;
    int32_t rc = _quarn_unbind(c_);
    // Cleared even when the unbind fails, so the destructor or a later bind cannot release the
    // same connection twice.
    c_ = nullptr;
    return rc;
}

int32_t set_text(quarn_conn *c, const std::string &name, const std::string &value, uint32_t kind)
{
    return quarn_item_set(c, name.c_str(), kind, value.data(), static_cast<uint32_t>(value.size()), 0);
}

std::optional<std::string> get_text(quarn_conn *c, const std::string &name, uint32_t kinds, int32_t *rc)
{
    void *buf = nullptr;
    uint32_t len = 0;
    int32_t r = quarn_item_get(c, name.c_str(), &kinds, &buf, &len, 0);
    if (rc != nullptr) *rc = r;
    if (r != 0) return std::nullopt;
    // Built from the length, so NUL bytes in the item survive.
    std::string out(static_cast<const char *>(buf), len);
    std::free(buf);
    return out;
}

void QuarnTest::SetUp()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarn_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the string is a folder name only after this. The
    // state folder is not made here; a creating bind has to make it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_file_ = dir_ + "/state/quarn.db";
    setenv("QUARN_DB", db_file_.c_str(), 1);
    unsetenv("QUARN_BUSY_MS");
}

void QuarnTest::TearDown()
{
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing.
    std::filesystem::remove_all(dir_, ec);
}

void QuarnTest::create_database()
{
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    ASSERT_EQ(set_text(c.get(), "seed", "x"), 0);
}

} // namespace quarn_test

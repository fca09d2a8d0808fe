/* What the libquarn tests share: a temporary folder per test with QUARN_DB
 * pointing into it, a connection that unbinds itself, and short helpers to
 * write and read text items. */
#ifndef QUARN_TEST_FIXTURE_H
#define QUARN_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "plok.h"
#include "quarn.h"

namespace quarn_test {

constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// A binding that is released when it goes out of scope.
class Conn {
  public:
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn();
    // Binds (releasing any earlier binding first); the bind result.
    int32_t bind(const std::string &path, uint32_t options = 0);
    quarn_conn *get() const { return c_; }
    int32_t unbind();

  private:
    quarn_conn *c_ = nullptr;
};

int32_t set_text(quarn_conn *c, const std::string &name, const std::string &value, uint32_t kind = QUARN_KIND_VALUE);
// The item's bytes, or nothing when the get fails (its result in *rc).
std::optional<std::string> get_text(quarn_conn *c, const std::string &name, uint32_t kinds = QUARN_KIND_ANY,
                                    int32_t *rc = nullptr);

class QuarnTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A database with items already in it (bound with QUARN_BIND_CREATE).
    void create_database();
    std::string dir_;     // the test's own folder
    std::string db_file_; // QUARN_DB: dir_/state/quarn.db
};

} // namespace quarn_test

#endif

/* Several users of one database: a write lock held by another connection
 * makes a write wait the configured time and fail with QUARN_E_BUSY while
 * reads go on; writer processes take turns without failing; and a writer
 * process replacing one item in a loop never lets a reader process see a
 * torn value (each value is one byte repeated, its length and byte changing
 * with every write). */
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "quarn_fixture.h"

namespace quarn_test {
namespace {

using Clock = std::chrono::steady_clock;
using ConcurrencyTest = QuarnTest;

// Another connection holding the database's write lock until released.
class WriteLock {
  public:
    explicit WriteLock(const std::string &file)
    {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriteLock()
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

  private:
    sqlite3 *db_ = nullptr;
};

TEST_F(ConcurrencyTest, HeldWriteLockGivesBusyAfterTheWait)
{
    create_database();
    struct Row {
        const char *setting; // QUARN_BUSY_MS
        int min_ms, max_ms;
    };
    const Row rows[] = {{"200", 180, 1500}, {"0", 0, 150}, {"not a number", 1900, 4000}, {"99999999", 1900, 4000}};
    for (const Row &r : rows) {
        setenv("QUARN_BUSY_MS", r.setting, 1);
        Conn c;
        ASSERT_EQ(c.bind("/"), 0);
        WriteLock lock(db_file_);
        auto start = Clock::now();
        EXPECT_EQ(set_text(c.get(), "seed", "blocked"), code(QUARN_E_BUSY)) << r.setting;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, r.min_ms) << r.setting;
        EXPECT_LE(ms, r.max_ms) << r.setting;
        EXPECT_EQ(get_text(c.get(), "seed"), "x") << r.setting; // readers do not wait for writers
    }
    // Once the lock is gone, writes go through.
    setenv("QUARN_BUSY_MS", "200", 1);
    Conn c;
    ASSERT_EQ(c.bind("/"), 0);
    EXPECT_EQ(set_text(c.get(), "seed", "free"), 0);
    EXPECT_EQ(get_text(c.get(), "seed"), "free");
}

TEST_F(ConcurrencyTest, ReaderProcessNeverSeesATornValue)
{
    create_database();
    constexpr int kWrites = 3000;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int failures = 0;
        {
            Conn c;
            if (c.bind("/torn/") != 0) _exit(2);
            for (int i = 0; i < kWrites; ++i) {
                std::string v(static_cast<size_t>(1 + i * 37 % 8000), static_cast<char>(1 + i % 251));
                failures += set_text(c.get(), "item", v) != 0;
            }
        }
        _exit(failures == 0 ? 0 : 1);
    }
    Conn reader;
    ASSERT_EQ(reader.bind("/torn/", QUARN_BIND_READ_ONLY), 0);
    std::set<std::string> distinct;
    int reads = 0, torn = 0, status = 0;
    bool writer_done = false;
    while (!writer_done || reads == 0) {
        writer_done = waitpid(writer, &status, WNOHANG) == writer;
        int32_t rc = 0;
        auto v = get_text(reader.get(), "item", QUARN_KIND_ANY, &rc);
        if (!v) continue; // not written yet
        ++reads;
        if (v->find_first_not_of((*v)[0]) != std::string::npos) {
            ++torn;
            continue;
        }
        int i = static_cast<unsigned char>((*v)[0]) - 1; // the writer's i modulo 251
        bool length_fits = false;
        for (int k = i; k < kWrites && !length_fits; k += 251)
            length_fits = v->size() == static_cast<size_t>(1 + k * 37 % 8000);
        torn += !length_fits;
        if (distinct.size() < 1000) distinct.insert(v->substr(0, 8) + std::to_string(v->size()));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer's sets failed";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(distinct.size(), 1u) << "the reader saw only one value: the two did not overlap";
    // The last value stands at the end.
    std::string last(static_cast<size_t>(1 + (kWrites - 1) * 37 % 8000), static_cast<char>(1 + (kWrites - 1) % 251));
    EXPECT_EQ(get_text(reader.get(), "item"), last);
}

// Writers in several processes take turns through the busy wait: none of
// their sets fails, and every item each wrote is there afterwards.
TEST_F(ConcurrencyTest, WriterProcessesTakeTurns)
{
    create_database();
    constexpr int kWriters = 3, kSets = 400;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Conn c;
            if (c.bind("/w" + std::to_string(w) + "/") != 0) _exit(2);
            int failures = 0;
            for (int i = 0; i < kSets; ++i)
                failures += set_text(c.get(), std::to_string(i), std::string(100, static_cast<char>('a' + w))) != 0;
            _exit(failures == 0 ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    Conn c;
    ASSERT_EQ(c.bind("/"), 0);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kSets; i += 37)
            EXPECT_EQ(get_text(c.get(), "w" + std::to_string(w) + "/" + std::to_string(i)),
                      std::string(100, static_cast<char>('a' + w)));
}

} // namespace
} // namespace quarn_test

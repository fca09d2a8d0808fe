/* Binding: argument checks, where the database file is looked for, what is
 * created, and how a missing, foreign, empty or damaged file is reported
 * (never a crash, never an overwritten file). */
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quarn_fixture.h"
#include "quarn_presence.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void sqlite_exec(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// quarn_database_file's answer, "" when it fails.
std::string database_file()
{
    char name[4096];
    return quarn_database_file(name, sizeof name) == 0 ? name : "";
}

using BindTest = QuarnTest;

TEST_F(BindTest, RefusedArguments)
{
    create_database();
    struct Row {
        const char *name;
        const char *path;
        uint32_t options;
        int32_t expect;
    };
    const std::string too_long = "/" + std::string(QUARN_MAX_PATH, 'a');
    const Row rows[] = {
        {"null_path", nullptr, 0, code(QUARN_E_INVALID)},
        {"empty_path", "", 0, code(QUARN_E_INVALID)},
        {"relative_path", "oper/ixo/", 0, code(QUARN_E_INVALID)},
        {"unknown_option_1", "/", 1, code(QUARN_E_INVALID)},
        {"unknown_option_8", "/", 8, code(QUARN_E_INVALID)},
        {"read_only_and_create", "/", QUARN_BIND_READ_ONLY | QUARN_BIND_CREATE, code(QUARN_E_INVALID)},
        {"path_too_long", too_long.c_str(), 0, code(QUARN_E_TOO_LARGE)},
    };
    for (const Row &r : rows) {
        quarn_conn *c = nullptr;
        EXPECT_EQ(_quarn_bind(&c, r.path, r.options), r.expect) << r.name;
        EXPECT_EQ(c, nullptr) << r.name;
    }
    EXPECT_EQ(_quarn_bind(nullptr, "/", 0), code(QUARN_E_INVALID));
    Conn bound;
    ASSERT_EQ(bound.bind("/"), 0);
    quarn_conn *already = bound.get();
    EXPECT_EQ(_quarn_bind(&already, "/", 0), code(QUARN_E_INVALID)); // *conn must be null beforehand
    EXPECT_EQ(already, bound.get());
    EXPECT_EQ(_quarn_unbind(nullptr), code(QUARN_E_INVALID));
}

TEST_F(BindTest, MissingDatabaseIsNotCreatedWithoutTheOption)
{
    for (uint32_t options : {0u, QUARN_BIND_READ_ONLY}) {
        quarn_conn *c = nullptr;
        EXPECT_EQ(_quarn_bind(&c, "/oper/ixo/gl/", options), code(QUARN_E_NO_DATABASE));
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_FALSE(fs::exists(db_file_));
    EXPECT_FALSE(fs::exists(fs::path(db_file_).parent_path()));
}

TEST_F(BindTest, CreateMakesFileAndPrivateFolders)
{
    const std::string deep = dir_ + "/a/b/quarn.db";
    setenv("QUARN_DB", deep.c_str(), 1);
    ::chmod(dir_.c_str(), 0755);
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    EXPECT_TRUE(fs::is_regular_file(deep));
    struct stat st;
    for (const char *folder : {"/a", "/a/b"}) {
        ASSERT_EQ(stat((dir_ + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // a folder that was there is left alone
    // The file is in WAL mode, so readers never wait for the writer.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(deep.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    sqlite3_close(db);
    // A second creating bind uses the database that is there.
    ASSERT_EQ(set_text(c.get(), "k", "v"), 0);
    Conn again;
    ASSERT_EQ(again.bind("/", QUARN_BIND_CREATE), 0);
    EXPECT_EQ(get_text(again.get(), "k"), "v");
}

// The database and the WAL files SQLite makes beside it are the owner's
// alone, whatever the umask lets through: items may describe the system.
TEST_F(BindTest, CreatedFilesAreTheOwnersOnly)
{
    const mode_t umask_before = ::umask(022);
    {
        Conn c;
        EXPECT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
        EXPECT_EQ(set_text(c.get(), "k", "v"), 0);
    }
    ::umask(umask_before);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st;
        ASSERT_EQ(stat((db_file_ + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "quarn.db" << suffix;
    }
}

TEST_F(BindTest, LocationSettings)
{
    unsetenv("QUARN_DB");
    unsetenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    std::string saved_home = home != nullptr ? home : "";
    struct Row {
        const char *name;
        const char *quarn_db, *xdg, *home_dir; // relative to dir_; null: unset
        const char *expect;                    // relative to dir_
    };
    const Row rows[] = {
        {"quarn_db_first", "/q.db", "/xdg", "/home", "/q.db"},
        {"state_home_next", nullptr, "/xdg", "/home", "/xdg/quarn/quarn.db"},
        {"home_last", nullptr, nullptr, "/home", "/home/.local/state/quarn/quarn.db"},
        {"empty_values_are_unset", "", "", "/home", "/home/.local/state/quarn/quarn.db"},
    };
    for (const Row &r : rows) {
        auto put = [&](const char *var, const char *v) {
            if (v == nullptr)
                unsetenv(var);
            else
                setenv(var, *v != '\0' ? (dir_ + v).c_str() : "", 1);
        };
        put("QUARN_DB", r.quarn_db);
        put("XDG_STATE_HOME", r.xdg);
        put("HOME", r.home_dir);
        // The file a bind would use is named before it exists, and is the one made.
        EXPECT_EQ(database_file(), dir_ + r.expect) << r.name;
        Conn c;
        EXPECT_EQ(c.bind("/", QUARN_BIND_CREATE), 0) << r.name;
        EXPECT_TRUE(fs::is_regular_file(dir_ + r.expect)) << r.name;
    }
    // A relative QUARN_DB is taken from the working folder.
    std::string cwd = fs::current_path();
    fs::current_path(dir_);
    setenv("QUARN_DB", "rel/quarn.db", 1);
    EXPECT_EQ(database_file(), dir_ + "/rel/quarn.db");
    {
        Conn c;
        EXPECT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/rel/quarn.db"));
    // Nothing set: no database to find.
    unsetenv("QUARN_DB");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    quarn_conn *none = nullptr;
    EXPECT_EQ(_quarn_bind(&none, "/", QUARN_BIND_CREATE), code(QUARN_E_NO_DATABASE));
    char name[8] = "x";
    EXPECT_EQ(quarn_database_file(name, sizeof name), code(QUARN_E_NO_DATABASE));
    EXPECT_STREQ(name, "");
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(BindTest, DatabaseFileRefusesBuffersItDoesNotFit)
{
    setenv("QUARN_DB", "/q.db", 1);
    char name[6] = "keep";
    EXPECT_EQ(quarn_database_file(name, 5), code(QUARN_E_TOO_LARGE)); // the NUL needs a sixth byte
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(quarn_database_file(name, 6), 0);
    EXPECT_STREQ(name, "/q.db");
    EXPECT_EQ(quarn_database_file(nullptr, 6), code(QUARN_E_INVALID));
    EXPECT_EQ(quarn_database_file(name, 0), code(QUARN_E_INVALID));
}

// Files that are not quarn databases: refused by every kind of bind, and
// never changed, not even by a creating one.
TEST_F(BindTest, ForeignFilesAreUnreadable)
{
    struct Row {
        const char *name;
        void (*make)(const std::string &file);
    };
    const Row rows[] = {
        {"text", [](const std::string &f) { write_file(f, "this is not a database\n"); }},
        {"garbage_page", [](const std::string &f) { write_file(f, std::string(4096, '\xA5')); }},
        {"sqlite_header_then_garbage",
         [](const std::string &f) { write_file(f, std::string("SQLite format 3") + '\0' + std::string(200, '\x01')); }},
        {"other_sqlite_database",
         [](const std::string &f) {
             write_file(f, "");
             sqlite_exec(f, "CREATE TABLE items(path TEXT PRIMARY KEY, kind INTEGER, value BLOB)");
         }},
        {"quarn_marks_without_table",
         [](const std::string &f) {
             write_file(f, "");
             sqlite_exec(f, "PRAGMA application_id=1364546126; PRAGMA user_version=1; CREATE TABLE t(x)");
         }},
        {"newer_schema_version",
         [](const std::string &f) {
             write_file(f, "");
             sqlite_exec(f, "PRAGMA application_id=1364546126; PRAGMA user_version=2; CREATE TABLE t(x)");
         }},
    };
    for (const Row &r : rows) {
        fs::remove(db_file_);
        r.make(db_file_);
        std::string before = read_file(db_file_);
        for (uint32_t options : {0u, QUARN_BIND_READ_ONLY, QUARN_BIND_CREATE}) {
            quarn_conn *c = nullptr;
            EXPECT_EQ(_quarn_bind(&c, "/", options), code(QUARN_E_UNREADABLE)) << r.name << " options " << options;
            EXPECT_EQ(c, nullptr);
        }
        EXPECT_EQ(read_file(db_file_), before) << r.name;
    }
}

// A reader that may not write the database's folder or files still reads:
// the WAL files stay after the last writer leaves, and the reader uses them
// as they are. As root the reader is a child process that gives up root;
// otherwise the folder and files are made read-only.
TEST_F(BindTest, ReadOnlyBindWithoutWriteAccess)
{
    {
        Conn c;
        ASSERT_EQ(c.bind("/r/", QUARN_BIND_CREATE), 0);
        ASSERT_EQ(set_text(c.get(), "item", "readable"), 0);
    }
    const std::string folder = fs::path(db_file_).parent_path();
    EXPECT_TRUE(fs::exists(db_file_ + "-wal"));
    EXPECT_TRUE(fs::exists(db_file_ + "-shm"));
    ::chmod(dir_.c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    for (const char *suffix : {"", "-wal", "-shm"}) ::chmod((db_file_ + suffix).c_str(), 0444);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Conn c;
        if (c.bind("/r/", QUARN_BIND_READ_ONLY) != 0) _exit(4);
        _exit(get_text(c.get(), "item") == "readable" ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot drop root, 4: bind failed, 5: read failed";
}

// A copy of the database file alone (no WAL files beside it) in a folder the
// reader may not write: SQLite cannot make the WAL index it needs to read.
// That is a database that cannot be opened, not a write through a read-only
// binding, for a bind of either kind. As root the reader is a child process
// that gives up root.
TEST_F(BindTest, ReadOnlyCopyWithoutWalFilesIsUnreadableNotReadOnly)
{
    create_database();
    const std::string folder = dir_ + "/copy";
    fs::create_directories(folder);
    fs::copy_file(db_file_, folder + "/quarn.db");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((folder + "/quarn.db").c_str(), 0444);
    ::chmod(folder.c_str(), 0555);
    setenv("QUARN_DB", (folder + "/quarn.db").c_str(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        for (uint32_t options : {0u, QUARN_BIND_READ_ONLY}) {
            quarn_conn *c = nullptr;
            int32_t rc = _quarn_bind(&c, "/", options);
            if (rc == 0) get_text(c, "seed", QUARN_KIND_ANY, &rc);
            if (c != nullptr) _quarn_unbind(c);
            if (rc != code(QUARN_E_UNREADABLE)) _exit(rc == code(QUARN_E_READ_ONLY) ? 4 : 5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot drop root, 4: read-only code, 5: another result";
}

TEST_F(BindTest, EmptyFileIsInitialisedOnlyWhenCreating)
{
    write_file(db_file_, "");
    quarn_conn *c = nullptr;
    EXPECT_EQ(_quarn_bind(&c, "/", 0), code(QUARN_E_UNREADABLE));
    EXPECT_EQ(_quarn_bind(&c, "/", QUARN_BIND_READ_ONLY), code(QUARN_E_UNREADABLE));
    Conn created;
    ASSERT_EQ(created.bind("/", QUARN_BIND_CREATE), 0);
    EXPECT_EQ(set_text(created.get(), "a", "1"), 0);
}

TEST_F(BindTest, FolderInPlaceOfTheFileIsUnreadable)
{
    fs::create_directories(db_file_);
    for (uint32_t options : {0u, QUARN_BIND_CREATE}) {
        quarn_conn *c = nullptr;
        EXPECT_EQ(_quarn_bind(&c, "/", options), code(QUARN_E_UNREADABLE));
    }
}

// A quarn database damaged after it was written: binds and reads fail with a
// code, wherever the damage lies.
TEST_F(BindTest, DamagedDatabaseGivesErrorsNotCrashes)
{
    {
        Conn c;
        ASSERT_EQ(c.bind("/d/", QUARN_BIND_CREATE), 0);
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(set_text(c.get(), "item" + std::to_string(i), std::string(300, static_cast<char>('a' + i % 26))),
                      0);
    }
    const std::string good = read_file(db_file_);
    ASSERT_GT(good.size(), 3 * 4096u);
    struct Damage {
        const char *name;
        std::string (*apply)(std::string bytes);
    };
    const Damage damages[] = {
        {"pages_after_the_first_overwritten",
         [](std::string b) { return b.replace(4096, b.size() - 4096, b.size() - 4096, '\xAB'); }},
        {"cut_in_half", [](std::string b) { return b.substr(0, b.size() / 2); }},
        {"header_page_overwritten", [](std::string b) { return b.replace(100, 3996, 3996, '\x7F'); }},
    };
    for (const Damage &d : damages) {
        fs::remove(db_file_ + "-wal");
        fs::remove(db_file_ + "-shm");
        write_file(db_file_, d.apply(good));
        Conn c;
        int32_t rc = c.bind("/d/", QUARN_BIND_READ_ONLY);
        if (rc == 0) {
            int32_t first_bad = 0;
            for (int i = 0; i < 400 && first_bad == 0; ++i)
                get_text(c.get(), "item" + std::to_string(i), QUARN_KIND_ANY, &first_bad);
            rc = first_bad;
        }
        EXPECT_TRUE(rc == code(QUARN_E_UNREADABLE) || rc == code(QUARN_E_IO)) << d.name << ": " << std::hex << rc;
    }
}

TEST(Presence, BuildTreeLibraryIsFound) { EXPECT_EQ(quarn_presence_check(), 0); }

} // namespace
} // namespace quarn_test

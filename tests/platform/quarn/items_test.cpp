/* Items through a binding: round trips of every size and kind, the kind
 * mask, literal names (nothing in a name reaches another item), the empty
 * name, deletes, read-only bindings, listing by prefix, and the argument
 * checks of each call. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "quarn_fixture.h"

namespace quarn_test {
namespace {

using ItemsTest = QuarnTest;

// One entry as the listing callback reports it. The defaulted comparison lets whole listings be
// compared at once, so an expected vector must give its entries in listing order as well as with
// the right kind and length.
struct Listed {
    std::string path;
    uint32_t kind;
    uint32_t len;
    bool operator==(const Listed &) const = default;
};

// Collects a listing into a vector. The callback is a plain C function pointer, so the lambda
// captures nothing and reaches the vector through arg; it copies each path and returns 0 to keep
// the listing going. The call's result is dropped unless rc is given.
std::vector<Listed> list(quarn_conn *c, const std::string &prefix, int32_t *rc = nullptr)
{
    std::vector<Listed> out;
    int32_t r = quarn_item_list(
        c, prefix.c_str(),
        [](const char *path, uint32_t kind, uint32_t len, void *arg) -> int32_t {
            static_cast<std::vector<Listed> *>(arg)->push_back({path, kind, len});
            return 0;
        },
        &out);
    if (rc != nullptr) *rc = r;
    return out;
}

TEST_F(ItemsTest, RoundTripsOfEverySize)
{
    Conn c;
    ASSERT_EQ(c.bind("/t/", QUARN_BIND_CREATE), 0);
    // The explicit length 6 is needed because a string built from the literal alone would end at
    // the first NUL, leaving just "a".
    const std::string with_nuls("a\0b\0\0c", 6);
    std::string big(1 << 20, '\0');
    // The pattern repeats every 251 bytes (0, 138, 25, ...), which does not divide a power of two,
    // so a block of this 1 MiB value stored twice or at the wrong offset would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
    const std::string values[] = {"", std::string("\x01\x00\x00\x00", 4), with_nuls, big};
    // All four values go to the same item, so each set after the first also replaces a value of
    // another length: 0, 4, 6, then 1048576 bytes.
    for (const std::string &v : values) {
        ASSERT_EQ(set_text(c.get(), "item", v, QUARN_KIND_RECORD), 0);
        void *buf = nullptr;
        // The length starts at 99 so that the 0 expected for the empty value has to come from the
        // call.
        uint32_t len = 99, kinds = QUARN_KIND_ANY;
        ASSERT_EQ(quarn_item_get(c.get(), "item", &kinds, &buf, &len, 0), 0);
        ASSERT_NE(buf, nullptr); // even for an empty item
        EXPECT_EQ(std::string(static_cast<char *>(buf), len), v);
        EXPECT_EQ(kinds, QUARN_KIND_ANY); // the mask is not changed
        std::free(buf);
    }
}

TEST_F(ItemsTest, KindMaskSelects)
{
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    ASSERT_EQ(set_text(c.get(), "rec", "R", QUARN_KIND_RECORD), 0);
    ASSERT_EQ(set_text(c.get(), "val", "V", QUARN_KIND_VALUE), 0);
    struct Row {
        const char *name;
        uint32_t mask;
        bool found;
    };
    // The mask chooses which kinds a get may return. An item of another kind counts as not found,
    // and a mask of 0, which selects nothing, gives that same result rather than an argument
    // error.
    const Row rows[] = {{"rec", QUARN_KIND_RECORD, true},  {"rec", QUARN_KIND_VALUE, false},
                        {"rec", QUARN_KIND_ANY, true},     {"val", QUARN_KIND_VALUE, true},
                        {"val", QUARN_KIND_RECORD, false}, {"val", 0, false}};
    for (const Row &r : rows) {
        // A pointer that is not null shows that a miss really clears the output. The clearing also
        // matters to the free below, which does nothing for null but must not be given this
        // made-up address.
        void *buf = reinterpret_cast<void *>(1);
        uint32_t len = 99, kinds = r.mask;
        int32_t rc = quarn_item_get(c.get(), r.name, &kinds, &buf, &len, 0);
        EXPECT_EQ(rc, r.found ? 0 : code(QUARN_E_NOT_FOUND)) << r.name << " mask " << r.mask;
        EXPECT_EQ(buf != nullptr, r.found);
        EXPECT_EQ(len, r.found ? 1u : 0u);
        std::free(buf);
    }
    // A rewrite replaces the kind too.
    ASSERT_EQ(set_text(c.get(), "rec", "now a value", QUARN_KIND_VALUE), 0);
    // The path holds one item, not one for each kind: after the rewrite it answers to the value
    // mask and no longer to the record mask.
    EXPECT_EQ(get_text(c.get(), "rec", QUARN_KIND_VALUE), "now a value");
    EXPECT_EQ(get_text(c.get(), "rec", QUARN_KIND_RECORD), std::nullopt);
}

TEST_F(ItemsTest, MissingItem)
{
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    void *buf = reinterpret_cast<void *>(1);
    uint32_t len = 5, kinds = QUARN_KIND_ANY;
    EXPECT_EQ(quarn_item_get(c.get(), "nothing", &kinds, &buf, &len, 0), code(QUARN_E_NOT_FOUND));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

// Names are taken byte for byte: each is its own item under the binding, and
// items elsewhere are never reached, overwritten or listed.
TEST_F(ItemsTest, NamesAreLiteral)
{
    // This binding at the root sees the full paths, so it can check where the names written
    // through "/a/b/" really went. Its three items are the ones a name such as "../c", ".." or "."
    // could hit if paths were resolved: "../c" must become "/a/b/../c" and leave "/a/c" alone.
    Conn outside;
    ASSERT_EQ(outside.bind("/", QUARN_BIND_CREATE), 0);
    ASSERT_EQ(set_text(outside.get(), "a/c", "outside c"), 0);
    ASSERT_EQ(set_text(outside.get(), "b", "outside b"), 0);
    ASSERT_EQ(set_text(outside.get(), "a/b", "the bound item"), 0);
    const std::vector<std::string> names = {
        "..",       "../c", "//", "a/../b", ".", "./x", "%", "_", "%/%", "*", "'; DROP TABLE items;--",
        "\xff\xfe", " ",    "\t"};
    Conn c;
    ASSERT_EQ(c.bind("/a/b/"), 0);
    // Everything is written before anything is read back. Two names that ended up on one item
    // would leave the later index in both, and the earlier one would then fail the comparison.
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(set_text(c.get(), names[i], "v" + std::to_string(i)), 0) << names[i];
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(get_text(c.get(), names[i]), "v" + std::to_string(i)) << names[i];
        EXPECT_EQ(get_text(outside.get(), "a/b/" + names[i]), "v" + std::to_string(i)) << names[i];
    }
    EXPECT_EQ(get_text(outside.get(), "a/c"), "outside c");
    EXPECT_EQ(get_text(outside.get(), "b"), "outside b");
    EXPECT_EQ(get_text(outside.get(), "a/b"), "the bound item");
    // The binding's listing holds exactly the literal paths.
    std::vector<std::string> listed;
    for (const Listed &l : list(c.get(), "")) listed.push_back(l.path);
    std::vector<std::string> expect;
    for (const std::string &n : names) expect.push_back("/a/b/" + n);
    // The listing itself is not sorted, so this also fixes its order: std::string compares bytes
    // as unsigned, which puts the name starting with 0xff last.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(listed, expect);
    // Prefixes are literal too: no wildcard matches more than itself.
    for (const char *prefix : {"%", "_", "*"}) {
        // The prefix "%" may list "/a/b/%" and "/a/b/%/%" but not "/a/b/_". Searching backwards
        // from position 0 can match only at the start of the path, and the check for an empty
        // result keeps the inner loop from passing without having compared anything.
        auto got = list(c.get(), prefix);
        for (const Listed &l : got)
            EXPECT_EQ(l.path.rfind(std::string("/a/b/") + prefix, 0), 0u) << prefix << " listed " << l.path;
        EXPECT_FALSE(got.empty()) << prefix;
    }
}

TEST_F(ItemsTest, EmptyNameIsTheBoundPath)
{
    create_database();
    {
        // The bound path has no trailing slash, and the empty name adds nothing to it, so the item
        // is stored at exactly that path. The folder binding below reaches the same item by the
        // name "test-trap".
        Conn trap;
        ASSERT_EQ(trap.bind("/action/snmp/gl/test-trap"), 0);
        uint32_t one = 1;
        ASSERT_EQ(quarn_item_set(trap.get(), "", 1, &one, 4, 0), 0);
    }
    Conn folder;
    ASSERT_EQ(folder.bind("/action/snmp/gl/"), 0);
    // These are the bytes of the uint32_t 1 as it lies in memory, lowest byte first, so the
    // expectation holds on a little-endian machine.
    EXPECT_EQ(get_text(folder.get(), "test-trap"), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(list(folder.get(), ""), (std::vector<Listed>{{"/action/snmp/gl/test-trap", QUARN_KIND_VALUE, 4}}));
}

TEST_F(ItemsTest, Delete)
{
    Conn c;
    ASSERT_EQ(c.bind("/x/", QUARN_BIND_CREATE), 0);
    ASSERT_EQ(set_text(c.get(), "a", "1"), 0);
    ASSERT_EQ(set_text(c.get(), "ab", "2"), 0);
    // "a" is also the start of "ab", so a delete that worked by prefix would take both.
    EXPECT_EQ(quarn_item_delete(c.get(), "a"), 0);
    EXPECT_EQ(get_text(c.get(), "a"), std::nullopt);
    EXPECT_EQ(get_text(c.get(), "ab"), "2"); // only the exact path goes
    EXPECT_EQ(quarn_item_delete(c.get(), "a"), code(QUARN_E_NOT_FOUND));
    EXPECT_EQ(quarn_item_delete(c.get(), "never"), code(QUARN_E_NOT_FOUND));
}

TEST_F(ItemsTest, ReadOnlyBindingRefusesWrites)
{
    create_database();
    Conn ro;
    ASSERT_EQ(ro.bind("/", QUARN_BIND_READ_ONLY), 0);
    EXPECT_EQ(get_text(ro.get(), "seed"), "x");
    // Replacing an existing item, adding a new one and deleting are each refused, and the reads
    // that follow confirm that the refusals changed nothing.
    EXPECT_EQ(set_text(ro.get(), "seed", "changed"), code(QUARN_E_READ_ONLY));
    EXPECT_EQ(set_text(ro.get(), "new", "n"), code(QUARN_E_READ_ONLY));
    EXPECT_EQ(quarn_item_delete(ro.get(), "seed"), code(QUARN_E_READ_ONLY));
    EXPECT_EQ(get_text(ro.get(), "seed"), "x");
    EXPECT_EQ(get_text(ro.get(), "new"), std::nullopt);
    // What another binding writes meanwhile is seen.
    Conn rw;
    ASSERT_EQ(rw.bind("/"), 0);
    ASSERT_EQ(set_text(rw.get(), "seed", "y"), 0);
    // The read-only binding was opened and read from before this write, so it must not hold on to
    // an old view of the database between calls.
    EXPECT_EQ(get_text(ro.get(), "seed"), "y");
}

TEST_F(ItemsTest, ListByPrefix)
{
    Conn root;
    ASSERT_EQ(root.bind("/", QUARN_BIND_CREATE), 0);
    // The names starting with "p\xff" test a prefix whose last byte has no successor: a range
    // ending at that byte plus one would need to carry into the "p". "q" comes directly after that
    // range and must stay out of it.
    const std::map<std::string, std::string> items = {{"x/a", "1"}, {"x/b", "22"},  {"x/b/c", "333"},   {"xa", "4"},
                                                      {"y", "5"},   {"p\xff", "6"}, {"p\xff\x01", "7"}, {"q", "8"}};
    for (const auto &[name, value] : items)
        ASSERT_EQ(set_text(root.get(), name, value, name == "x/b" ? QUARN_KIND_RECORD : QUARN_KIND_VALUE), 0);
    Conn x;
    ASSERT_EQ(x.bind("/x/"), 0);
    struct Row {
        quarn_conn *c;
        const char *prefix;
        std::vector<Listed> expect;
    };
    // Kind 2 is the record "x/b" and kind 1 the values. Prefixes match bytes, not whole path
    // components, so "x" at the root also lists "/xa", while "b/" under "/x/" leaves out "/x/b"
    // itself.
    const Row rows[] = {
        {x.get(), "", {{"/x/a", 1, 1}, {"/x/b", 2, 2}, {"/x/b/c", 1, 3}}},
        {x.get(), "b", {{"/x/b", 2, 2}, {"/x/b/c", 1, 3}}},
        {x.get(), "b/", {{"/x/b/c", 1, 3}}},
        {x.get(), "z", {}},
        {root.get(), "x", {{"/x/a", 1, 1}, {"/x/b", 2, 2}, {"/x/b/c", 1, 3}, {"/xa", 1, 1}}},
        {root.get(), "p\xff", {{"/p\xff", 1, 1}, {"/p\xff\x01", 1, 1}}},
    };
    for (const Row &r : rows) {
        // Starting at -1 makes the 0 below come from the call. This includes the prefix "z": a
        // listing that finds nothing succeeds and is not reported as not found.
        int32_t rc = -1;
        EXPECT_EQ(list(r.c, r.prefix, &rc), r.expect) << "prefix " << r.prefix;
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(list(root.get(), "").size(), items.size());
}

TEST_F(ItemsTest, ListStopsAndMayReenter)
{
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(set_text(c.get(), n, std::string("value of ") + n), 0);
    struct State {
        quarn_conn *c;
        std::vector<std::string> seen;
    } st{c.get(), {}};
    int32_t rc = quarn_item_list(
        c.get(), "",
        [](const char *path, uint32_t, uint32_t, void *arg) -> int32_t {
            // The connection and the results both arrive through arg. The binding is "/", so the
            // path's first character is dropped to get the name; passing "/a" unchanged would ask
            // for "//a".
            auto *s = static_cast<State *>(arg);
            // Reads through the same connection while the listing runs.
            auto v = get_text(s->c, path + 1);
            s->seen.push_back(v.value_or("<missing>"));
            // A nonzero return ends the listing and becomes its result. The second item returns
            // 77, so "c" is never visited.
            return s->seen.size() == 2 ? 77 : 0;
        },
        &st);
    EXPECT_EQ(rc, 77);
    EXPECT_EQ(st.seen, (std::vector<std::string>{"value of a", "value of b"}));
}

TEST_F(ItemsTest, RefusedArguments)
{
    Conn c;
    ASSERT_EQ(c.bind("/", QUARN_BIND_CREATE), 0);
    quarn_conn *q = c.get();
    void *buf = nullptr;
    uint32_t len = 0, kinds = QUARN_KIND_ANY, v = 1;
    const std::string long_name(QUARN_MAX_PATH, 'n'); // "/" + this is one byte too many
    struct Row {
        const char *name;
        int32_t got, expect;
    };
    auto visit = [](const char *, uint32_t, uint32_t, void *) -> int32_t { return 0; };
    // The calls run while this table is being built, in the order written, and the loop below only
    // compares results. "seed" does not exist in this database, so the get rows also show that a
    // bad argument is reported before a missing item.
    const Row rows[] = {
        {"get_null_conn", quarn_item_get(nullptr, "a", &kinds, &buf, &len, 0), code(QUARN_E_INVALID)},
        {"get_null_name", quarn_item_get(q, nullptr, &kinds, &buf, &len, 0), code(QUARN_E_INVALID)},
        {"get_null_kinds", quarn_item_get(q, "seed", nullptr, &buf, &len, 0), code(QUARN_E_INVALID)},
        {"get_null_buf", quarn_item_get(q, "seed", &kinds, nullptr, &len, 0), code(QUARN_E_INVALID)},
        {"get_null_len", quarn_item_get(q, "seed", &kinds, &buf, nullptr, 0), code(QUARN_E_INVALID)},
        {"get_flags", quarn_item_get(q, "seed", &kinds, &buf, &len, 1), code(QUARN_E_INVALID)},
        {"get_name_too_long", quarn_item_get(q, long_name.c_str(), &kinds, &buf, &len, 0), code(QUARN_E_TOO_LARGE)},
        {"set_null_conn", quarn_item_set(nullptr, "a", 1, &v, 4, 0), code(QUARN_E_INVALID)},
        {"set_null_name", quarn_item_set(q, nullptr, 1, &v, 4, 0), code(QUARN_E_INVALID)},
        {"set_kind_0", quarn_item_set(q, "a", 0, &v, 4, 0), code(QUARN_E_INVALID)},
        {"set_kind_3", quarn_item_set(q, "a", 3, &v, 4, 0), code(QUARN_E_INVALID)},
        {"set_kind_any", quarn_item_set(q, "a", QUARN_KIND_ANY, &v, 4, 0), code(QUARN_E_INVALID)},
        {"set_null_value", quarn_item_set(q, "a", 1, nullptr, 4, 0), code(QUARN_E_INVALID)},
        {"set_flags", quarn_item_set(q, "a", 1, &v, 4, 2), code(QUARN_E_INVALID)},
        {"set_too_large", quarn_item_set(q, "a", 1, &v, QUARN_MAX_VALUE + 1, 0), code(QUARN_E_TOO_LARGE)},
        {"set_name_too_long", quarn_item_set(q, long_name.c_str(), 1, &v, 4, 0), code(QUARN_E_TOO_LARGE)},
        {"delete_null_conn", quarn_item_delete(nullptr, "a"), code(QUARN_E_INVALID)},
        {"delete_null_name", quarn_item_delete(q, nullptr), code(QUARN_E_INVALID)},
        {"list_null_conn", quarn_item_list(nullptr, "", visit, nullptr), code(QUARN_E_INVALID)},
        {"list_null_prefix", quarn_item_list(q, nullptr, visit, nullptr), code(QUARN_E_INVALID)},
        {"list_null_visit", quarn_item_list(q, "", nullptr, nullptr), code(QUARN_E_INVALID)},
    };
    for (const Row &r : rows) EXPECT_EQ(r.got, r.expect) << r.name;
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(list(q, "").size(), 0u); // nothing was written
    // The longest name that fits is taken.
    EXPECT_EQ(quarn_item_set(q, long_name.substr(1).c_str(), 1, &v, 4, 0), 0);
    // A null value with length 0 is an empty item.
    EXPECT_EQ(quarn_item_set(q, "empty", 1, nullptr, 0, 0), 0);
    // get_text gives nothing for a missing item, so comparing with "" tells an empty item from an
    // absent one.
    EXPECT_EQ(get_text(q, "empty"), "");
}

} // namespace
} // namespace quarn_test

// The schema libraries loaded as the record codec loads them, with dlopen:
// every exported symbol holds the agreed value, the texts are the named
// texts of the compiled-in descriptors letter for letter, and each fetch
// function answers from its own table, a miss included.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ping_records.h"
#include "sample_records.h"

namespace {

// Opens a schema library with dlopen, looks its exports up by name and compares them with values
// compiled into the test. SchemaLibrary owns the handle and turns symbol addresses into typed
// pointers, which are valid only while the object lives. Each test first checks the file name, the
// list of types, and their texts and version numbers. It then hands a table of FetchCase rows to
// expect_fetches, which calls the library's lookup functions with keys that must be found and one
// that must not.
class SchemaLibrary {
  public:
    // RTLD_NOW makes an unresolved symbol fail the load here rather than at a later call.
    // RTLD_LOCAL keeps names that both libraries export, such as qob_filename, out of the global
    // scope.
    explicit SchemaLibrary(const char *path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    ~SchemaLibrary()
    {
        if (handle_) dlclose(handle_);
    }
    // Returns the address of the exported variable, not its value. For a string pointer T is const
    // char *, so one dereference gives the text; for an array the result points at its first
    // element.
    template <typename T> const T *data(const std::string &name) const { return static_cast<const T *>(symbol(name)); }
    qob_fetch_fn fetch(const std::string &name) const { return reinterpret_cast<qob_fetch_fn>(symbol(name)); }

  private:
    void *handle_;
    const void *symbol(const std::string &name) const
    {
        // The null test matters because glibc defines RTLD_DEFAULT as a null handle: after a
        // failed load, dlsym would search the test program itself.
        void *at = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
        EXPECT_NE(at, nullptr) << name;
        return at;
    }
};

struct FetchCase {
    const char *function;
    std::vector<std::pair<const char *, const char *>> entries; // key, text, in table order
    // A key the function must not find, usually close to one that it or a sibling table holds.
    const char *miss;
};

void expect_fetches(const SchemaLibrary &lib, const std::vector<FetchCase> &cases)
{
    for (const FetchCase &c : cases) {
        SCOPED_TRACE(c.function);
        const qob_fetch_fn fetch = lib.fetch(c.function);
        // The lookup has already recorded the failure, so the remaining functions still get their
        // turn.
        if (!fetch) continue;
        for (const auto &[key, text] : c.entries) {
            uint32_t length = 0;
            const char *got = fetch(key, nullptr, 0, &length, nullptr, nullptr);
            // A fatal failure returns from this helper only; the cases after it are skipped, but
            // the calling test continues.
            ASSERT_NE(got, nullptr) << key;
            EXPECT_STREQ(got, text);
            EXPECT_EQ(length, std::strlen(text));
        }
        // A nonzero start value shows that a miss leaves the length untouched; starting from 0
        // would hide a function that writes 0.
        uint32_t length = 77;
        EXPECT_EQ(fetch(c.miss, nullptr, 0, &length, nullptr, nullptr), nullptr) << c.miss;
        EXPECT_EQ(length, 77u);
    }
}

TEST(SchemaLibrary, IxoOutput)
{
    const SchemaLibrary lib(IXO_OUTPUT_SCHEMA_LIBRARY);
    // Parallel to names below and in the order of the library's own list, since one index serves
    // all three.
    const qob_descriptor *types[] = {&ixo_output_descr_val_string,      &ixo_output_descr_data_def,
                                     &ixo_output_descr_change_list_def, &ixo_output_descr_ixo_event_def,
                                     &ixo_output_descr_ixo_events,      &ixo_output_descr_ixo_event_short_def,
                                     &ixo_output_descr_ixo_events_short};
    const char *const names[] = {"val_string",      "data_def",   "change_list_def",
                                 "ixo_event_def",   "ixo_events", "ixo_event_short_def",
                                 "ixo_events_short"};
    EXPECT_STREQ(*lib.data<const char *>("qob_filename"), "ixo_output");
    const uint32_t *count = lib.data<uint32_t>("qob_ixo_output_qob_count");
    const char *const *listed = lib.data<const char *>("qob_ixo_output_qobs");
    ASSERT_TRUE(count && listed);
    EXPECT_EQ(*count, 7u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(listed[i], names[i]);
        EXPECT_STREQ(types[i]->name, names[i]);
        const std::string type = names[i];
        const char *const *text = lib.data<const char *>("qob_bytecode_" + type);
        const uint32_t *major = lib.data<uint32_t>("qob_major_version_" + type);
        const uint32_t *minor = lib.data<uint32_t>("qob_minor_version_" + type);
        ASSERT_TRUE(text && major && minor);
        EXPECT_STREQ(*text, types[i]->named_text);
        EXPECT_EQ(*major, 2u);
        EXPECT_EQ(*minor, 0u);
    }
    const std::vector<std::pair<const char *, const char *>> subtypes = {
        {"1", "val_string"}, {"2", "val_prefix"}, {"3", "counter_val_type"}};
    // Works on a copy, so the three shared entries stay as they are. Adding key 4 gives keys 1 to
    // 4, which makes "5" the first miss past the end.
    auto more = [&](std::vector<std::pair<const char *, const char *>> extra) {
        auto all = subtypes;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The misses tell neighbouring tables apart: "EventId" and "eventid" are each found in one
    // table and missed in the other, so matching is case-sensitive. "%ids" is a mere prefix of a
    // real key, and "1" must miss in the short events table, which holds only "8".
    expect_fetches(
        lib, {
                 {"qob_fetch_ixo_event_def_2_0", {{"EventId", "Event id used as key"}}, "eventid"},
                 {"qob_fetch_ixo_event_short_def_2_0", {{"eventid", "Event id used as key"}}, "EventId"},
                 {"qob_fetch_ip_version_2_0", {{"%ids%", "0:UNKNOWN;1:IPV4;2:IPV6;"}}, "%ids"},
                 {"qob_fetch_data_def_subtypes_2_0", subtypes, "4"},
                 {"qob_fetch_change_list_def_subtypes_2_0", more({{"4", "data_def"}}), "5"},
                 {"qob_fetch_ixo_event_def_subtypes_2_0", more({{"4", "data_def"}, {"5", "change_list_def"}}), "6"},
                 {"qob_fetch_ixo_events_subtypes_2_0",
                  more({{"4", "data_def"}, {"5", "change_list_def"}, {"6", "ixo_event_def"}}), "7"},
                 {"qob_fetch_ixo_events_short_subtypes_2_0", {{"8", "ixo_event_short_def"}}, "1"},
             });
}

TEST(SchemaLibrary, Ping)
{
    const SchemaLibrary lib(PING_SCHEMA_LIBRARY);
    EXPECT_STREQ(*lib.data<const char *>("qob_filename"), "ping");
    const uint32_t *count = lib.data<uint32_t>("qob_ping_qob_count");
    const char *const *listed = lib.data<const char *>("qob_ping_qobs");
    ASSERT_TRUE(count && listed);
    EXPECT_EQ(*count, 2u);
    const struct {
        const char *name;
        const char *text;
        const qob_descriptor &test_descriptor;
    } types[] = {
        {"pingRequestQob",
         "$2={id}D{protocol}[ping_protocol_type_]e{addr}y{vrfname}s{pkt_count}D{pkt_size}D{pkt_timeout}D{delay}D;",
         ping_request_descriptor},
        {"pingResponseQob", "$3={id}D{tx_pkts}D{rx_pkts}D{min_rtt}D{avg_rtt}D{max_rtt}D{completed}b;",
         ping_response_descriptor},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(types[i].name);
        const std::string type = types[i].name;
        EXPECT_STREQ(listed[i], types[i].name);
        const char *const *text = lib.data<const char *>("qob_bytecode_" + type);
        const uint32_t *major = lib.data<uint32_t>("qob_major_version_" + type);
        const uint32_t *minor = lib.data<uint32_t>("qob_minor_version_" + type);
        ASSERT_TRUE(text && major && minor);
        EXPECT_STREQ(*text, types[i].text);
        EXPECT_STREQ(*text, types[i].test_descriptor.named_text); // the texts the codec tests decode with
        EXPECT_EQ(*major, 1u);
        EXPECT_EQ(*minor, 0u);
    }
    // The double underscore arises because the type name itself ends in one, before the version
    // suffix _1_0. The miss is that type name, which is not a key of its own table.
    expect_fetches(lib, {{"qob_fetch_ping_protocol_type__1_0",
                          {{"%ids%", "1:ping_ip;2:ping_xns;3:ping_appletalk;"}},
                          "ping_protocol_type_"}});
}

} // namespace

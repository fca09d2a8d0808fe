// libixo_records as a program in another language meets it: the type list,
// documents and items that are refused with their code and text, outputs
// left null on every failure, lengths honoured exactly (no reading past a
// document without NUL), and the error buffer filled within its size.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ixo_records.h"
#include "plok.h"

namespace {

// The error constants are unsigned while the library returns int32_t; the cast keeps the bits, so
// a code with its top bit set compares as the negative number the call returns.
constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// What one encode call gave.
struct Encoded {
    int32_t rc;
    std::vector<unsigned char> item;
    std::string error;
};

// Runs one encode and checks what must hold for every call: success gives an item and an empty
// error text, and a refusal gives a null item and length 0. The tests then look only at the code,
// bytes and text that interest them.
Encoded encode(const char *type, const std::string &json)
{
    void *item = reinterpret_cast<void *>(1); // stale outputs must be replaced
    uint32_t len = 77;
    char error[IXO_RECORDS_ERROR_SIZE] = "stale";
    // Initialisers in braces are evaluated left to right, so the call has filled the error buffer
    // before the last member copies it. With error placed ahead of the call, the copy would read
    // "stale".
    Encoded e{ixo_records_encode(type, json.data(), json.size(), &item, &len, error, sizeof error), {}, error};
    if (e.rc == 0) {
        EXPECT_NE(item, nullptr);
        e.item.assign(static_cast<unsigned char *>(item), static_cast<unsigned char *>(item) + len);
        EXPECT_EQ(e.error, "");
    } else {
        EXPECT_EQ(item, nullptr) << json;
        EXPECT_EQ(len, 0u) << json;
    }
    // Reached on both paths, so after a refusal the library's free is given a null pointer. The
    // bytes were copied into the result beforehand.
    ixo_records_free(item);
    return e;
}

struct Decoded {
    int32_t rc;
    std::string json;
    std::string error;
};

Decoded decode(const char *type, const std::vector<unsigned char> &item, int32_t indent = -1)
{
    char *json = reinterpret_cast<char *>(1);
    size_t len = 77;
    char error[IXO_RECORDS_ERROR_SIZE] = "stale";
    // As in encode, the call must stay the first initialiser so that error is copied after it has
    // been filled.
    Decoded d{ixo_records_decode(type, item.data(), static_cast<uint32_t>(item.size()), indent, &json, &len, error,
                                 sizeof error),
              {},
              error};
    if (d.rc == 0) {
        EXPECT_NE(json, nullptr);
        d.json.assign(json, len);
        // Equal lengths mean that the text ends in a NUL which len does not count, and that it has
        // no NUL inside.
        EXPECT_EQ(std::strlen(json), len);
    } else {
        EXPECT_EQ(json, nullptr);
        EXPECT_EQ(len, 0u);
    }
    ixo_records_free(json);
    return d;
}

// This document is 57 bytes long, offsets 0 to 56, so a NUL appended to it lies at the offset 57
// that the error texts below name.
const std::string kShort = R"({"eventid": 3, "change_description": "x", "timestamp": 9})";

TEST(IxoRecordsTypes, AreTheToolsSixteenByIndex)
{
    const uint32_t count = ixo_records_type_count();
    ASSERT_EQ(count, 16u);
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_NE(ixo_records_type_name(i), nullptr) << i;
        names.insert(ixo_records_type_name(i));
    }
    // The set drops duplicates, so equal sizes mean that no two indexes share a name.
    EXPECT_EQ(names.size(), count);
    EXPECT_TRUE(names.count("ixo_event_def") && names.count("ixo_subscription_info") && names.count("val_string"));
    EXPECT_EQ(ixo_records_type_name(count), nullptr);
    EXPECT_EQ(ixo_records_type_name(UINT32_MAX), nullptr);
}

TEST(IxoRecordsEncode, RefusedDocumentsNameTheMember)
{
    // The error text gives the path to the member at fault, with indexes from 0. In the first case
    // the elements with types 0 and 1 are accepted, and the third, data[2], is the one named.
    const struct {
        const char *type;
        std::string json;
        uint32_t rc;
        std::string error; // whole text, or its start when it ends in "..."
    } cases[] = {
        {"ixo_event_def", R"({"change_list": [{"data": [{"value": {"value_type": 0}}, {"value": {"value_type": 1}},
                                          {"value": {"value_type": 25}}]}]})",
         QOB_E_BAD_JSON, "change_list[0].data[2].value: unknown discriminator 25 of value_type"},
        {"ixo_event_def", R"({"EventId": -1})", QOB_E_BAD_JSON, "EventId: -1 is out of range 0..4294967295"},
        {"ixo_event_def", "[]", QOB_E_BAD_JSON, "ixo_event_def: expected an object"},
        {"ixo_event_def", R"({"EventId": 1,)", QOB_E_BAD_JSON, "JSON: ..."},
        {"ixo_event_def", "", QOB_E_BAD_JSON, "JSON: ..."},
        // The length counts, not a NUL: a NUL inside is refused, not taken
        // for the end of the document.
        {"ixo_event_short_def", kShort + std::string(1, '\0') + "}", QOB_E_BAD_JSON, "JSON: NUL byte at offset 57"},
        {"ixo_event_short_def", kShort + std::string(1, '\0'), QOB_E_BAD_JSON, "JSON: NUL byte at offset 57"},
        {"no_such_type", kShort, QOB_E_INVALID, "unknown record type \"no_such_type\""},
        {"", kShort, QOB_E_INVALID, "unknown record type \"\""},
    };
    for (const auto &c : cases) {
        const Encoded e = encode(c.type, c.json);
        EXPECT_EQ(e.rc, code(c.rc)) << c.json;
        // An expected text ending in "..." is compared without those three characters: "JSON: ..."
        // checks just the six characters "JSON: " and leaves the parser's own wording open.
        if (c.error.ends_with("...")) {
            EXPECT_EQ(e.error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << e.error;
        } else {
            EXPECT_EQ(e.error, c.error) << c.json;
        }
    }
}

// A document of exactly its length, with no NUL after it (the sanitizer
// build catches any read past it), and one longer than the limit, refused
// before a byte of it is read.
TEST(IxoRecordsEncode, ReadsExactlyTheGivenLength)
{
    // A std::string keeps a NUL after its last character, which would hide a read one byte too
    // far; the vector holds just the 57 bytes.
    std::vector<char> exact(kShort.begin(), kShort.end());
    void *item = nullptr;
    uint32_t len = 0;
    // A null error buffer of size 0 is accepted, so a caller that does not want the text can leave
    // it out.
    ASSERT_EQ(ixo_records_encode("ixo_event_short_def", exact.data(), exact.size(), &item, &len, nullptr, 0), 0);
    ixo_records_free(item);

    char error[IXO_RECORDS_ERROR_SIZE];
    EXPECT_EQ(ixo_records_encode("ixo_event_short_def", exact.data(), IXO_RECORDS_MAX_JSON + 1, &item, &len, error,
                                 sizeof error),
              code(QOB_E_BAD_JSON));
    // The pointer still held the item freed above, so null here shows that the refused call
    // replaced it.
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(std::string(error), "JSON: document longer than 268435456 bytes");
}

TEST(IxoRecordsArguments, NullsAreRefused)
{
    void *item = nullptr;
    uint32_t item_len = 0;
    char *json = nullptr;
    size_t json_len = 0;
    char error[64];
    // Each call starts with "stale" in the shared error buffer, so a text left by an earlier call
    // cannot pass for its own.
    const auto encoded = [&](const char *type, const char *doc, size_t n, void **out, uint32_t *out_len) {
        std::strcpy(error, "stale");
        return ixo_records_encode(type, doc, n, out, out_len, error, sizeof error);
    };
    const unsigned char byte = 0;
    const auto decoded = [&](const char *type, const void *in, uint32_t n, char **out) {
        std::strcpy(error, "stale");
        return ixo_records_decode(type, in, n, -1, out, &json_len, error, sizeof error);
    };
    // Each row leaves out one argument and keeps the others usable, so the code can only come from
    // that null. The calls run as the table is built.
    const struct {
        const char *what;
        int32_t rc;
    } cases[] = {
        {"encode: type", encoded(nullptr, "{}", 2, &item, &item_len)},
        {"encode: document with a length", encoded("val_string", nullptr, 2, &item, &item_len)},
        {"encode: item", encoded("val_string", "{}", 2, nullptr, &item_len)},
        {"encode: item length", encoded("val_string", "{}", 2, &item, nullptr)},
        {"decode: type", decoded(nullptr, &byte, 1, &json)},
        {"decode: item with a length", decoded("val_string", nullptr, 1, &json)},
        {"decode: output", decoded("val_string", &byte, 1, nullptr)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, code(QOB_E_INVALID)) << c.what;
    // Every call overwrites the buffer, so this is the text of the last row, the decode without an
    // output.
    EXPECT_STREQ(error, "null argument");
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(json, nullptr);

    // No document at all is an empty one, and no item an empty item: both
    // refused for what they are, not for the null.
    EXPECT_EQ(encoded("val_string", nullptr, 0, &item, &item_len), code(QOB_E_BAD_JSON));
    EXPECT_EQ(decoded("val_string", nullptr, 0, &json), code(QOB_E_TRUNCATED));
}

TEST(IxoRecordsDecode, BadItemsGiveTheCodecsCode)
{
    const std::vector<unsigned char> item = encode("ixo_event_short_def", kShort).item;
    ASSERT_FALSE(item.empty());
    // All three are made from one good item. The garbage has the same size as the item, so its
    // length alone cannot give it away and the content has to be recognised as no record.
    std::vector<unsigned char> cut(item.begin(), item.end() - 1), longer = item, garbage(item.size(), 'x');
    longer.push_back(0);
    const struct {
        const char *what, *type;
        std::vector<unsigned char> item;
        uint32_t rc;
    } cases[] = {
        {"cut short", "ixo_event_short_def", cut, QOB_E_TRUNCATED},
        {"a byte too many", "ixo_event_short_def", longer, QOB_E_TRAILING},
        {"not a record", "ixo_event_short_def", garbage, QOB_E_NOT_A_RECORD},
        {"another type", "ixo_event_def", item, QOB_E_WRONG_TYPE},
        {"unknown type", "nope", item, QOB_E_INVALID},
    };
    for (const auto &c : cases) {
        const Decoded d = decode(c.type, c.item);
        EXPECT_EQ(d.rc, code(c.rc)) << c.what;
        if (c.rc != QOB_E_INVALID) {
            // The text starts with the type that was asked for, not the one stored in the item,
            // followed by the general text for the code. The unknown type is left out because its
            // text has another form.
            EXPECT_EQ(d.error, std::string(c.type) + ": " + plok_strerror(d.rc)) << c.what;
        }
    }
}

TEST(IxoRecordsDecode, IndentIsBounded)
{
    const std::vector<unsigned char> item = encode("ixo_event_short_def", kShort).item;
    const std::string one_line = R"({"eventid":3,"change_description":"x","timestamp":9})";
    // A negative indent, down to INT32_MIN, means one line. The spaces of the input document are
    // gone, since the text is written anew from the item.
    EXPECT_EQ(decode("ixo_event_short_def", item).json, one_line);
    EXPECT_EQ(decode("ixo_event_short_def", item, INT32_MIN).json, one_line);
    // Indent 0 is not the same as none: each member gets its own line with no leading spaces, and
    // a space follows the colon.
    EXPECT_EQ(decode("ixo_event_short_def", item, 0).json,
              "{\n\"eventid\": 3,\n\"change_description\": \"x\",\n\"timestamp\": 9\n}");
    // Only the opening brace and first member are compared, which is enough to see the full indent
    // applied; one more than the limit is refused below.
    const std::string deepest = "{\n" + std::string(IXO_RECORDS_MAX_INDENT, ' ') + "\"eventid\": 3,\n";
    EXPECT_EQ(decode("ixo_event_short_def", item, IXO_RECORDS_MAX_INDENT).json.substr(0, deepest.size()), deepest);
    const Decoded d = decode("ixo_event_short_def", item, IXO_RECORDS_MAX_INDENT + 1);
    EXPECT_EQ(d.rc, code(QOB_E_INVALID));
    EXPECT_EQ(d.error, "ixo_event_short_def: indent out of range");
    EXPECT_EQ(decode("ixo_event_short_def", item, INT32_MAX).rc, code(QOB_E_INVALID));
}

// The text is cut to the buffer, never splitting a UTF-8 character, and a
// buffer of size 0 is not touched.
TEST(IxoRecordsErrors, TextFitsTheBuffer)
{
    const std::string doc = R"({"ééé": 1})"; // "ééé: unknown member"
    // The size includes the ending NUL, and "é" takes two bytes. Size 4 leaves three bytes, room
    // for one "é" and half of the next, so the text stops after the first; size 8 leaves seven,
    // exactly "ééé:".
    const struct {
        uint32_t size;
        const char *text;
    } cases[] = {
        {1, ""}, {2, ""}, {3, "é"}, {4, "é"}, {5, "éé"}, {8, "ééé:"}, {100, "ééé: unknown member"},
    };
    for (const auto &c : cases) {
        char error[128];
        // The array is larger than the largest size tried, 100, so the byte just past the stated
        // size can be read and must still be '#'.
        std::memset(error, '#', sizeof error);
        void *item = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(ixo_records_encode("val_string", doc.data(), doc.size(), &item, &len, error, c.size),
                  code(QOB_E_BAD_JSON));
        EXPECT_STREQ(error, c.text) << c.size;
        EXPECT_EQ(error[c.size], '#') << c.size; // nothing written past the buffer
    }
    char untouched[4] = "abc";
    void *item = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(ixo_records_encode("val_string", doc.data(), doc.size(), &item, &len, untouched, 0),
              code(QOB_E_BAD_JSON));
    EXPECT_STREQ(untouched, "abc");
}

} // namespace

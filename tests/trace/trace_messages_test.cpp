// The trace decode callbacks: every trace point's text from its record
// words, identifiers compared whole, the combined callback's dispatch, and
// texts cut by the size the trace library gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "trace/fructrlmib_trace_messages.h"
#include "trace/ixo_trace_messages.h"

namespace {

using namespace ixo_trace;

// An argument word for a string holds only its address, so the text must outlive the decoding; the
// literals used here do.
uint64_t s(const char *text) { return reinterpret_cast<uintptr_t>(text); }

// Four header words, then room for four arguments.
struct Record {
    uint64_t words[8];
};

// Puts the identifier in word 2 and the arguments from word 4 on; arguments not given stay 0. At
// most four fit, and more would write past the array.
Record record(uint64_t id, std::vector<uint64_t> args = {})
{
    Record r{{1500, 7, id, 42, 0, 0, 0, 0}};
    for (size_t i = 0; i < args.size(); ++i) r.words[4 + i] = args[i];
    return r;
}

// The text, "<refused>", or for a size of 0 or less "<written>" when the
// callback wrote anything at all.
std::string decoded(Decoder decode, const Record &r, int32_t size = 512)
{
    // The buffer is exactly as long as the size passed, and filled with '#' so that an untouched
    // one can be told from an empty text. For sizes of 0 or less it still has 4 bytes, so the
    // callback gets a real pointer and anything it writes can be seen.
    std::vector<char> out(size > 0 ? static_cast<size_t>(size) : 4, '#');
    if (decode(r.words, nullptr, out.data(), size) != 0) return "<refused>";
    if (size <= 0) return out[0] == '#' ? "" : "<written>";
    // Reads up to the terminator, which the callback must have put within size.
    return std::string(out.data());
}

// Too large for a positive int32_t: the texts print it unsigned in hex, while the error lookup
// takes the same 32 bits as a signed code.
const uint64_t kNotFound = 0x9EDE0004; // the detection service's table, code 4

// Identifiers can be read from the low end: 0x30300020004 is message 4 of buffer 0x02, with 3
// arguments and string mask 3, so arguments 0 and 1 are strings and argument 2 is a number. In
// 0x80400110001 the mask is 8, so only the last of four arguments is a string.
TEST(IxoTraceMessages, EveryTracePoint)
{
    const struct {
        Decoder decode;
        uint64_t id;
        std::vector<uint64_t> args;
        std::string text;
    } cases[] = {
        {decode_errors, 0x100020001, {4294967295u}, "Invalid Data [4294967295] "},
        {decode_errors, 0x100020002, {12}, "Error : with code [12] "},
        {decode_errors, 0x10100020003, {s("boom")}, "Error : with error msg [boom] "},
        {decode_errors, 0x30300020004, {s("file.py"), s("run"), 88}, "[file.py:run:88] "},
        {decode_errors, 0x10100020005, {s("text")}, "[P]: text"},
        {decode_errors, 0x10100020006, {s("bad")}, " Error : bad"},
        {decode_errors,
         0x100020007,
         {kNotFound},
         "Error : quarn_bind() failed with error 0x9ede0004 : Requested entity was not found"},
        {decode_errors,
         0x100020008,
         {kNotFound},
         "msg:quarn register notification for mdt root, err:0x9ede0004, errstr:Requested entity was not found"},
        {decode_errors,
         0x100020009,
         {kNotFound},
         "Error : quarn_edm_fns_init() failed with error 0x9ede0004 : Requested entity was not found"},
        {decode_errors,
         0x10002000A,
         {kNotFound},
         "Error : quarn_register_edm2() failed with error 0x9ede0004 : Requested entity was not found"},
        {decode_errors,
         0x10002000B,
         {kNotFound},
         "Error : qob_register_all_ixo_oper_qobs() failed with error 0x9ede0004 : Requested entity was not found"},
        {decode_errors,
         0x10002000C,
         {kNotFound},
         "Failed to Initialise Exporter err:0x9ede0004, errstr:Requested entity was not found"},
        {decode_errors,
         0x10002000D,
         {kNotFound},
         "Failed to Export data to EDT err:0x9ede0004, errstr:Requested entity was not found"},
        {decode_basic, 0x100010001, {0x100000005}, "Inputdata:5"}, // the low 32 bits of the word
        {decode_basic, 0x10100010002, {s("up")}, "Event:up"},
        {decode_basic, 0x100010003, {255}, "msg:sent_pulse, event:0xff"},
        {decode_basic, 0x100010004, {15}, "msg:signal_handler, sig:0xf"},
        {decode_basic, 0x200010005, {1, 2}, "msg:role_change, new:0x1, old:0x2"},
        {decode_basic, 0x100010006, {3}, "msg:verify_ixo_en, event:0x3"},
        {decode_basic, 0x100010007, {4}, "msg:verify_ixo_input_mdt-sensor-group-id, event:0x4"},
        {decode_func, 0x10100040001, {s("f")}, "Entry : [f]"},
        {decode_func, 0x10200040002, {s("f"), 0xFFFFFFFF}, "Exit  : [f][rc:-1]"},
        {decode_func, 0x10100040003, {s("f")}, "Exit  : [f]"},
        {decode_internal, 0x10100080001, {s("i")}, "[P]: i"},
        {decode_pybasic, 0x10100120001, {s("w")}, "[P]: w"},
        {decode_pyerror, 0x10100140001, {s("c")}, "[P]: c"},
        {decode_pydetails, 0x10100180001, {s("g")}, "[P]: g"},
        {decode_events,
         0x80400110001,
         {2, 9, 1500, s("spike")},
         "Ixo-output: Number of Events 2, Id : 9, Timestamp: Thu 1970-01-01 00:00:01:500 (1500), Description : { spike "
         "}"},
        {decode_events,
         0x80400110001,
         {1, 4294967295u, 0, s("")},
         "Ixo-output: Number of Events 1, Id : -1, Timestamp: N.A (0), Description : {  }"},
    };
    // Each record is decoded twice, by its buffer's own callback and by the combined one, which
    // picks the buffer from bits 16 to 23. Both must give the same text.
    for (const auto &c : cases) {
        EXPECT_EQ(decoded(c.decode, record(c.id, c.args)), c.text) << std::hex << c.id;
        EXPECT_EQ(decoded(decode_combined, record(c.id, c.args)), c.text) << std::hex << c.id;
    }
}

// Another message number, argument count or string mask of a known buffer,
// or another buffer's identifier, is refused.
TEST(IxoTraceMessages, UnknownIdentifiersAreRefused)
{
    // Each identifier is close to a known one: 0x10002000E is one past the last error message,
    // 0x200020001 has a count of 2 instead of 1, and 0x10100020001 marks a number as a string. The
    // combined callback is also given an unknown message of a known buffer, and the buffer codes
    // 0x99 and 0.
    const struct {
        Decoder decode;
        uint64_t id;
    } cases[] = {
        {decode_errors, 0x10002000E},     {decode_errors, 0x200020001},     {decode_errors, 0x10100020001},
        {decode_errors, 0x100010001},     {decode_basic, 0x100010008},      {decode_basic, 0x10100010001},
        {decode_func, 0x10100040004},     {decode_internal, 0x10100080002}, {decode_internal, 0x10100120001},
        {decode_pybasic, 0x10100080001},  {decode_events, 0x80400110002},   {decode_events, 0x80300110001},
        {decode_combined, 0x10100080002}, {decode_combined, 0x10100990001}, {decode_combined, 4},
    };
    // Arguments 0 and 3 are real strings, the positions that the string masks above mark, so an
    // identifier accepted by mistake would show up as a text rather than as a read through a bad
    // pointer.
    for (const auto &c : cases)
        EXPECT_EQ(decoded(c.decode, record(c.id, {s("x"), 1, 2, s("y")})), "<refused>") << std::hex << c.id;
}

TEST(IxoTraceMessages, TextIsCutByTheGivenSize)
{
    // The size counts the terminator: 10 leaves nine characters, "Error : w", and 1 leaves only
    // the terminator. Sizes of 0 and less are still accepted, returning 0, as "<refused>" would
    // show otherwise.
    const Record r = record(0x10100020003, {s("a long error message")});
    EXPECT_EQ(decoded(decode_errors, r, 10), "Error : w");
    EXPECT_EQ(decoded(decode_errors, r, 1), "");
    EXPECT_EQ(decoded(decode_errors, r, 0), "");  // nothing written
    EXPECT_EQ(decoded(decode_errors, r, -5), ""); // nor for a negative size
}

// Strings of a record are escaped, and a cut never leaves half an escape.
TEST(IxoTraceMessages, RecordTextsAreEscapedAndCutWhole)
{
    // Control and high bytes become four characters each, and so does the backslash, so a literal
    // one cannot pass for an escape; "[2J" is printable and stays.
    const Record r = record(0x10100010002, {s("\x1b[2J\xc2\x9b\\")});
    EXPECT_EQ(decoded(decode_basic, r), "Event:\\x1b[2J\\xc2\\x9b\\x5c");
    EXPECT_EQ(decoded(decode_combined, r), "Event:\\x1b[2J\\xc2\\x9b\\x5c");
    // "Event:" takes 6 and the first escape 4, so with the terminator 11 bytes are needed. At 10
    // the escape is dropped whole.
    EXPECT_EQ(decoded(decode_basic, r, 10), "Event:");
    EXPECT_EQ(decoded(decode_basic, r, 11), "Event:\\x1b");
}

TEST(FructrlmibTraceMessages, ThreeTracePoints)
{
    EXPECT_EQ(decoded(decode_fructrlmib, record(1)), "frucontrolmib_admin_handle_noti_events : entering.");
    EXPECT_EQ(decoded(decode_fructrlmib, record(2)),
              "frucontrolmib_admin_handle_noti_events : bad input info_p parameter");
    EXPECT_EQ(decoded(decode_fructrlmib, record(3)), "frucontrolmib_admin_handle_noti_events : exiting.");
    // The low 32 bits of the last identifier are 1, so this fails if only half of the word is
    // compared.
    for (uint64_t id : {0ull, 4ull, 0x100000001ull}) EXPECT_EQ(decoded(decode_fructrlmib, record(id)), "<refused>");
    EXPECT_EQ(decoded(decode_fructrlmib, record(1), 6), "fruco");
}

} // namespace

int main(int argc, char **argv)
{
    // The events case expects its time in UTC, so the zone is set before any test runs, replacing
    // one inherited from the environment.
    setenv("TZ", "UTC", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Damaged buffer files: each is a platform error from mirtel_show or a
// record skipped and counted, never a crash, and the other buffers of the
// list are still shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "layout.h"
#include "mirtel_fixture.h"
#include "plok.h"

namespace mirtel_test {
namespace {

using mirtel::FileHeader;
using mirtel::Slot;

// Offset of a slot in the file. With the slot count as index it is the length of the whole file,
// so slot_at(4) - 1 cuts the last byte off a file of four slots.
constexpr off_t slot_at(unsigned index) { return static_cast<off_t>(sizeof(FileHeader) + index * sizeof(Slot)); }

// Overwrites bytes in place: without O_CREAT or O_TRUNC a missing file is a failure and the rest
// of the content stays. It returns void because the ASSERT macros need that, and a failed one
// leaves only this function, not its caller.
void put(const std::string &file, off_t at, const void *data, size_t size)
{
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, size, at), static_cast<ssize_t>(size));
    close(fd);
}

// The width written is that of T, so callers name the type of the field: a plain literal would be
// an int and change only four bytes of a 64-bit word.
template <typename T> void put_value(const std::string &file, off_t at, T value)
{
    put(file, at, &value, sizeof value);
}

// One way to spoil a good file and what mirtel_show must make of it. With a nonzero code the two
// counts are not looked at.
struct Damage {
    const char *what;
    std::function<void(const std::string &file)> apply;
    uint32_t code;       // the error, or 0 when the file is read
    size_t shown;        // records shown when it is read
    uint64_t unreadable; // records counted as unreadable
};

class MirtelDamaged : public MirtelTest {};

TEST_F(MirtelDamaged, FilesAreRefusedOrTheirBadRecordsSkipped)
{
    const uint64_t two_strings = make_id(1, 2, 0b11);
    const off_t slot0 = slot_at(0);
    // The word of the first string argument; the second string's word is 8 bytes further. Only the
    // record in slot 0 is damaged through these offsets, so the other two must still be shown.
    const off_t arg0 = slot0 + static_cast<off_t>(offsetof(Slot, args));
    // Every file has 4 slots and 3 records, numbered 0 to 2. A row that spoils slot 0 therefore
    // expects 2 shown and 1 unreadable. State 4 belongs to the same slot one lap later, as 4
    // modulo 4 is 0, where the reader expects 0. The absurd counter makes the reader look for four
    // records far beyond those written, so all 4 slots count as unreadable, the unused one too.
    const Damage cases[] = {
        {"bad magic", [](auto &f) { put(f, 0, "NOTMIRTL", 8); }, MIRTEL_E_DAMAGED, 0, 0},
        {"version 2", [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, version), 2); }, MIRTEL_E_VERSION, 0,
         0},
        {"header size", [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, header_size), 0); }, MIRTEL_E_DAMAGED,
         0, 0},
        {"slot size 16", [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, slot_size), 16); }, MIRTEL_E_DAMAGED,
         0, 0},
        {"slot count 0", [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, slot_count), 0); }, MIRTEL_E_DAMAGED,
         0, 0},
        {"slot count huge", [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, slot_count), 0xFFFFFFFFu); },
         MIRTEL_E_DAMAGED, 0, 0},
        {"slot count larger than the file",
         [](auto &f) { put_value<uint32_t>(f, offsetof(FileHeader, slot_count), 5); }, MIRTEL_E_DAMAGED, 0, 0},
        {"truncated by a byte", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), slot_at(4) - 1), 0); }, MIRTEL_E_DAMAGED, 0,
         0},
        {"truncated in the header", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), 10), 0); }, MIRTEL_E_DAMAGED, 0, 0},
        {"empty", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, MIRTEL_E_DAMAGED, 0, 0},
        {"longer than its slots", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), slot_at(4) + 1), 0); }, MIRTEL_E_DAMAGED,
         0, 0},
        {"a folder in its place",
         [](auto &f) {
             // The file has to go first, as mkdir and mkfifo fail on a path that exists.
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         },
         MIRTEL_E_DAMAGED, 0, 0},
        {"a fifo in its place",
         [](auto &f) {
             // Opening a fifo for reading normally waits for a writer, and there is none here, so
             // a reader that opened it the plain way would hang instead of failing.
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
         },
         MIRTEL_E_DAMAGED, 0, 0},
        {"string offset past the area", [&](auto &f) { put_value<uint64_t>(f, arg0, mirtel::string_word(201, 0)); }, 0,
         2, 1},
        {"string length past the area",
         [&](auto &f) { put_value<uint64_t>(f, arg0 + 8, mirtel::string_word(100, 101)); }, 0, 2, 1},
        {"string length huge", [&](auto &f) { put_value<uint64_t>(f, arg0, 0xFFFFFFFF00000000u); }, 0, 2, 1},
        {"torn: state odd", [&](auto &f) { put_value<uint64_t>(f, slot0, mirtel::writing_state(0)); }, 0, 2, 1},
        {"state of another lap", [&](auto &f) { put_value<uint64_t>(f, slot0, mirtel::complete_state(4)); }, 0, 2, 1},
        {"sequence field disagrees", [&](auto &f) { put_value<uint64_t>(f, slot0 + 16, 9); }, 0, 2, 1},
        {"counter absurd", [](auto &f) { put_value<uint64_t>(f, offsetof(FileHeader, next_seq), ~uint64_t{0}); }, 0, 0,
         4},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new file: a buffer damaged by the case before would be refused by the
        // mirtel_open inside write.
        std::filesystem::remove_all(path("d"));
        // The rows depend on this count: slot_at(4) is the end of the file, and a header claiming
        // 5 slots asks for more than the file has.
        setenv("MIRTEL_SLOTS", "4", 1);
        const std::string one(20, 'a');
        write("d/bad", {{two_strings, {reinterpret_cast<uintptr_t>(one.c_str()), reinterpret_cast<uintptr_t>("b")}},
                        {make_id(2, 0, 0), {}},
                        {make_id(3, 0, 0), {}}});
        write("d/good", {{make_id(7, 0, 0), {}}});
        // Applied after write has closed the buffer, so the damage is met at the next open.
        c.apply(path("d/bad"));

        // The damaged buffer comes first in the list, so the good one can only appear if the show
        // goes on after the error.
        const Shown shown = show({"d/bad", "d/good"});
        // The code of the damaged buffer is kept although the later one succeeds; skipped records
        // alone leave the result 0.
        EXPECT_EQ(shown.rc, static_cast<int32_t>(c.code));
        ASSERT_FALSE(shown.lines.empty());
        EXPECT_EQ(shown.lines.back(), "d/good: 0x7") << "the buffer after a damaged one is still shown";
        if (c.code != 0) {
            EXPECT_EQ(shown.err, "mirtel: d/bad: " + std::string(plok_strerror(static_cast<int32_t>(c.code))) + "\n");
            // Just the line of d/good: a refused file contributes nothing to standard output, not
            // even a count of skipped records.
            EXPECT_EQ(shown.lines.size(), 1u);
            continue;
        }
        EXPECT_EQ(shown.err, "");
        const size_t summary = c.unreadable > 0 ? 1 : 0;
        // The readable records come first, then the summary, then the one line of d/good. A torn
        // first record gives 2 + 1 + 1 = 4 lines, with the summary at index 2.
        ASSERT_EQ(shown.lines.size(), c.shown + summary + 1);
        if (summary) {
            EXPECT_EQ(shown.lines[c.shown], "d/bad: " + std::to_string(c.unreadable) + " unreadable records skipped");
        }
    }
}

TEST_F(MirtelDamaged, WritersRefuseDamagedFilesToo)
{
    write("w", {});
    // Half of the bytes that the "bad magic" case replaces are enough to have the file refused.
    put(path("w"), 0, "XXXX", 4);
    mirtel_buffer *buffer = nullptr;
    EXPECT_EQ(mirtel_open("w", &buffer), static_cast<int32_t>(MIRTEL_E_DAMAGED));
    EXPECT_EQ(buffer, nullptr);
}

} // namespace
} // namespace mirtel_test

/* The mirtel tool: writes one record into a buffer from the command line and
 * lists buffers raw, so that trace display commands can be tried without the
 * process that normally writes their buffers. Exit 0, 1 after a platform
 * error (named by code and text), 2 on a usage error. */
#include <cstdio>
#include <cstring>

#include "mirtel.h"
#include "numbers.h"
#include "plok.h"
#include "raw_show.h"

namespace {

// Turns a command line into one stored record or a raw listing. main removes the program and
// command names, so each command finds its first operand at argv[0] and returns the exit status.
// write_command checks the whole line before it opens the buffer, so a usage error never creates
// one. show_command hands its buffers to raw_show in turn.
constexpr const char *kUsage = "usage: mirtel write BUFFER ID [ARG ...]\n"
                               "       mirtel show BUFFER ...\n"
                               "\n"
                               "write  writes one record into BUFFER (created when missing). ID is the\n"
                               "       64-bit trace-point identifier, decimal or 0x hex; bits 32-39 give\n"
                               "       the number of ARGs (at most 4) and bit 40+i marks ARG i as a\n"
                               "       string. Other ARGs are integers, decimal or 0x hex, may be negative.\n"
                               "show   lists every readable record of each BUFFER, oldest first: time,\n"
                               "       #sequence, identifier, writer's pid and arguments.\n"
                               "\n"
                               "Buffers live under MIRTEL_DIR (default $XDG_STATE_HOME/mirtel, else\n"
                               "$HOME/.local/state/mirtel); MIRTEL_SLOTS sets the slots of a new buffer.\n";

int usage_error(const char *message)
{
    std::fprintf(stderr, "mirtel: %s\n%s", message, kUsage);
    return 2;
}

// The code is printed as unsigned so that a negative one appears as its eight hex digits.
int platform_error(const char *buffer, int32_t rc)
{
    std::fprintf(stderr, "mirtel: %s: error 0x%08x: %s\n", buffer, static_cast<unsigned>(rc), plok_strerror(rc));
    return 1;
}

int write_command(int argc, char **argv)
{
    if (argc < 2) return usage_error("write needs BUFFER and ID");
    uint64_t id = 0;
    if (!mirtel_tool::parse_unsigned(argv[1], id)) {
        std::fprintf(stderr, "mirtel: identifier \"%s\" is not a 64-bit number\n", argv[1]);
        return 2;
    }
    const unsigned count = MIRTEL_ID_ARG_COUNT(id);
    // This must come before the loop below, as args has room for MIRTEL_MAX_ARGS words only.
    if (count > MIRTEL_MAX_ARGS) return usage_error("the identifier asks for more than 4 arguments");
    // The identifier fixes the number of operands: 0x10200000005 has 2 in bits 32-39 and bit 40
    // set, so it takes a string and then an integer, and argc must be 4.
    if (static_cast<unsigned>(argc - 2) != count) {
        char message[128];
        std::snprintf(message, sizeof message, "identifier 0x%llx takes %u arguments, %d given",
                      static_cast<unsigned long long>(id), count, argc - 2);
        return usage_error(message);
    }
    uint64_t args[MIRTEL_MAX_ARGS] = {};
    for (unsigned i = 0; i < count; ++i) {
        const char *text = argv[2 + i];
        if (MIRTEL_ID_STRING_MASK(id) & (1u << i)) {
            // The word is the address of the argv text, which outlives the call; write_record
            // copies the characters into the slot.
            args[i] = reinterpret_cast<uintptr_t>(text);
        } else if (!mirtel_tool::parse_integer(text, args[i])) {
            std::fprintf(stderr, "mirtel: argument %u \"%s\" is not a 64-bit integer\n", i, text);
            return 2;
        }
    }
    mirtel_buffer *buffer = nullptr;
    int32_t rc = mirtel_open(argv[0], &buffer);
    if (rc == 0) {
        rc = mirtel_write(buffer, id, args);
        // Closing follows a failed write too, and leaves rc alone so that the write's result
        // decides the exit status.
        mirtel_close(buffer);
    }
    return rc == 0 ? 0 : platform_error(argv[0], rc);
}

int show_command(int argc, char **argv)
{
    if (argc < 1) return usage_error("show needs at least one BUFFER");
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        const int32_t rc = mirtel_tool::raw_show(argv[i], stdout);
        // Flushed before any error goes to stderr, so the message follows the records already
        // listed.
        std::fflush(stdout);
        // Set on failure and never cleared, so a later buffer that lists well does not hide an
        // earlier error.
        if (rc != 0) status = platform_error(argv[i], rc);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Help is recognised only as the first argument; after a command the same text is an ordinary
    // operand.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) return usage_error("a command is needed");
    if (std::strcmp(argv[1], "write") == 0) return write_command(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "show") == 0) return show_command(argc - 2, argv + 2);
    return usage_error("unknown command");
}

/* The exported C interface: argument checks, then the C++ inside. Nothing
 * here throws; the few allocations are caught and turned into
 * MIRTEL_E_NO_MEMORY. */
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <utility>

#include "buffer_file.h"
#include "mirtel.h"
#include "plok.h"
#include "ring.h"
#include "show.h"
#include "show_options.h"

// Carries calls across the C boundary. A handle from mirtel_open holds one writable mapping, which
// mirtel_write adds records through until mirtel_close deletes it; mirtel_show needs no handle and
// reads buffers by name. Results are int32_t codes, 0 for success.
struct mirtel_buffer {
    mirtel::Mapping ring;
};

namespace {

constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole milliseconds, the rest cut off: 12 s and 345999999 ns give 12345. The wall clock can
    // step back, so records are ordered by sequence number, not by this time.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

int32_t mirtel_open(const char *name, mirtel_buffer **out) noexcept
{
    if (out == nullptr) return code(MIRTEL_E_INVALID);
    *out = nullptr;
    mirtel::Mapping ring;
    if (const int32_t rc = mirtel::map_for_writing(name, ring)) return rc;
    // The mapping moves into the handle only if the allocation succeeds; otherwise the local ring
    // still owns it on return.
    auto *buffer = new (std::nothrow) mirtel_buffer{std::move(ring)};
    if (buffer == nullptr) return code(MIRTEL_E_NO_MEMORY);
    *out = buffer;
    return 0;
}

int32_t mirtel_write(mirtel_buffer *buffer, uint64_t id, const uint64_t *args) noexcept
{
    const unsigned count = MIRTEL_ID_ARG_COUNT(id);
    // A null args passes only with a count of 0, because write_record reads just the first count
    // words.
    if (buffer == nullptr || count > MIRTEL_MAX_ARGS || (count > 0 && args == nullptr)) return code(MIRTEL_E_INVALID);
    mirtel::write_record(buffer->ring, id, args, now_ms(), static_cast<uint64_t>(getpid()));
    // Success here means the arguments were accepted: write_record returns nothing, so a record
    // dropped by a lapped writer goes unreported.
    return 0;
}

void mirtel_close(mirtel_buffer *buffer) noexcept { delete buffer; }

const char *mirtel_options(int, char **) noexcept { return mirtel::kOptionLetters; }

int32_t mirtel_show(int argc, char **argv, const char *command_options, uint32_t flags, mirtel_decode_fn decode,
                    const char *const *buffers) noexcept
{
    if (flags != 0 || decode == nullptr || buffers == nullptr) {
        std::fprintf(stderr, "mirtel: %s\n", plok_strerror(code(MIRTEL_E_INVALID)));
        return code(MIRTEL_E_INVALID);
    }
    mirtel::ShowOptions options;
    try {
        // No message is added for a returned code, since the parser has already printed its own.
        if (const int32_t rc = mirtel::parse_show_options(argc, argv, command_options, options)) return rc;
    } catch (...) { // the only throw is a failed allocation
        std::fprintf(stderr, "mirtel: %s\n", plok_strerror(code(MIRTEL_E_NO_MEMORY)));
        return code(MIRTEL_E_NO_MEMORY);
    }
    // One failing buffer does not stop the rest; the first failure is kept because a later one may
    // have a different code.
    int32_t first_failure = 0;
    for (const char *const *name = buffers; *name != nullptr; ++name) {
        const int32_t rc = mirtel::show_buffer(*name, decode, options, stdout);
        if (rc != 0) {
            std::fflush(stdout); // keep the message after the records already shown
            std::fprintf(stderr, "mirtel: %s: %s\n", *name, plok_strerror(rc));
            if (first_failure == 0) first_failure = rc;
        }
    }
    std::fflush(stdout);
    return first_failure;
}

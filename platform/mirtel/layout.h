/* The buffer file as it lies on disk and in memory: a 64-byte header, then a
 * ring of fixed-size slots. Every field is naturally aligned so that the
 * sequence counter and the slot states can be used atomically in place
 * (std::atomic_ref) by every process that maps the file. Nothing read from
 * a file is trusted before check_layout() and the per-record checks of the
 * reader. */
#ifndef MIRTEL_LAYOUT_H
#define MIRTEL_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "mirtel.h"

namespace mirtel {

constexpr char kMagic[8] = {'M', 'I', 'R', 'T', 'E', 'L', 'R', 'B'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kDefaultSlots = 4096;
constexpr uint32_t kMaxSlots = 1u << 20;

struct FileHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint32_t slot_size;
    uint32_t slot_count;
    uint64_t next_seq; // atomic: the sequence number the next writer claims
    uint64_t reserved[4];
};

// A string argument's word in a slot: offset into strings (low 32 bits) and
// length without the NUL (high 32 bits).
struct Slot {
    uint64_t state; // atomic seqlock: 2*seq+1 while written, 2*seq+2 complete
    uint64_t time_ms;
    uint64_t seq;
    uint64_t id;
    uint64_t pid;
    uint64_t args[MIRTEL_MAX_ARGS];
    char strings[MIRTEL_MAX_STRING];
};

static_assert(sizeof(FileHeader) == 64);
static_assert(sizeof(Slot) == 272 && sizeof(Slot) % 8 == 0);

constexpr uint64_t complete_state(uint64_t seq) { return 2 * seq + 2; }
constexpr uint64_t writing_state(uint64_t seq) { return 2 * seq + 1; }
constexpr uint64_t string_word(uint32_t offset, uint32_t length) { return (uint64_t)length << 32 | offset; }
constexpr size_t file_size(uint32_t slots) { return sizeof(FileHeader) + (size_t)slots * sizeof(Slot); }

// 0 when a file of file_bytes bytes starting with header is a buffer this
// library reads, else MIRTEL_E_DAMAGED or MIRTEL_E_VERSION.
int32_t check_layout(const FileHeader &header, size_t file_bytes) noexcept;

} // namespace mirtel

#endif

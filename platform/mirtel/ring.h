/* Writing and reading records in the ring of a mapped buffer. Each slot's
 * state word is a seqlock: a writer claims a sequence number from the
 * header's counter, marks the slot 2*seq+1, writes the body, then marks it
 * 2*seq+2; a reader accepts a copy of the slot only when the state read
 * before and after the copy is 2*seq+2 for the sequence it expects. So a
 * reader never shows a torn record, and a writer that dies mid-record leaves
 * only that slot unreadable until the ring comes round to it again. */
#ifndef MIRTEL_RING_H
#define MIRTEL_RING_H

#include <cstdint>

#include "buffer_file.h"

namespace mirtel {

// One record copied out of the ring: its words as a decode callback gets
// them, string argument words pointing into strings.
struct RecordCopy {
    uint64_t words[MIRTEL_RECORD_WORDS];
    char strings[MIRTEL_MAX_ARGS][MIRTEL_MAX_STRING + 1];
};

// Writes one record (arguments as mirtel_write takes them).
void write_record(const Mapping &ring, uint64_t id, const uint64_t *args, uint64_t time_ms, uint64_t pid) noexcept;

// The sequence numbers a reader may find: [first, end), at most the ring's
// slot count of the newest.
struct SequenceRange {
    uint64_t first;
    uint64_t end;
};
SequenceRange readable_range(const Mapping &ring) noexcept;

// Copies record seq into out; false when that slot does not hold seq
// complete (being written, torn, overwritten) or holds string arguments
// that lie outside the slot.
bool read_record(const Mapping &ring, uint64_t seq, RecordCopy &out) noexcept;

} // namespace mirtel

#endif

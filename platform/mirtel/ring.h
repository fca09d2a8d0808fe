/* Writing records into the ring of a mapped buffer. Each slot's state word
 * is a seqlock: a writer claims a sequence number from the header's counter,
 * marks the slot 2*seq+1, writes the body, then marks it 2*seq+2; a reader
 * (ring_reader.h) accepts a copy of the slot only when it holds 2*seq+2 for
 * the sequence it expects before and after the copy. So a reader never shows
 * a torn record, and a writer that dies mid-record leaves only that slot
 * unreadable until the ring comes round to it again. */
#ifndef MIRTEL_RING_H
#define MIRTEL_RING_H

#include <cstdint>

#include "buffer_file.h"

namespace mirtel {

// Writes one record (arguments as mirtel_write takes them). The slot is the
// claimed sequence number modulo the slot count checked at open, whatever
// the shared header says now.
void write_record(const Mapping &ring, uint64_t id, const uint64_t *args, uint64_t time_ms, uint64_t pid) noexcept;

} // namespace mirtel

#endif

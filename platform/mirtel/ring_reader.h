/* Reading records out of a buffer file with pread, never through a mapping:
 * a file truncated under the reader is then a short read, reported as
 * MIRTEL_E_DAMAGED, where a mapping would raise SIGBUS; and a file whose
 * header is rewritten meanwhile is still read with the slot count checked at
 * open. Slots are read a batch at a time, so that the system calls cost
 * little per record. Not thread-safe: one reader per thread. */
#ifndef MIRTEL_RING_READER_H
#define MIRTEL_RING_READER_H

#include <cstdint>
#include <memory>

#include "buffer_file.h"

namespace mirtel {

// One record copied out of the ring: its words as a decode callback gets
// them, string argument words pointing into strings.
struct RecordCopy {
    uint64_t words[MIRTEL_RECORD_WORDS];
    char strings[MIRTEL_MAX_ARGS][MIRTEL_MAX_STRING + 1];
};

// The sequence numbers a reader may find: [first, end), at most the ring's
// slot count of the newest.
struct SequenceRange {
    uint64_t first;
    uint64_t end;
};

class RingReader {
  public:
    // Opens the buffer name. 0 with missing set when there is no such buffer,
    // or a MIRTEL_E_* code.
    int32_t open(const char *name, bool &missing) noexcept;

    // 0, or MIRTEL_E_DAMAGED when the file has lost its size, or MIRTEL_E_IO.
    int32_t readable_range(SequenceRange &out) noexcept;

    // Copies record seq into out. 0 with readable false when that slot does
    // not hold seq complete (being written, torn, overwritten) or holds string
    // arguments that lie outside the slot; else as readable_range.
    int32_t read(uint64_t seq, RecordCopy &out, bool &readable) noexcept;

  private:
    static constexpr uint32_t kBatchSlots = 64;

    int32_t load_batch(uint64_t seq) noexcept;

    BufferFile file_;
    // Each batch is read twice; see ring_reader.cpp.
    std::unique_ptr<Slot[]> first_copy_, second_copy_;
    uint64_t batch_seq_ = 0;
    uint32_t batch_count_ = 0;
};

} // namespace mirtel

#endif

/* The ring's reader. Writers hold the seqlock of ring.h; a reader with no
 * mapping cannot load a state word before and after a slot's body, so it
 * reads the whole batch of slots twice, the second pread starting after the
 * first has ended, and accepts a slot only when both copies are the same
 * bytes and hold its sequence number complete. A writer in the slot during
 * the first copy has, by the second, changed the slot or marked it being
 * written, so a torn copy is never accepted. */
#include "ring_reader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "plok.h"

namespace mirtel {
namespace {

// The record's words and strings, string words made pointers into out;
// false when a string lies outside the slot's string area.
bool unpack(const Slot &slot, RecordCopy &out)
{
    out.words[0] = slot.time_ms;
    out.words[1] = slot.seq;
    out.words[2] = slot.id;
    out.words[3] = slot.pid;
    const unsigned mask = MIRTEL_ID_STRING_MASK(slot.id);
    for (unsigned i = 0; i < MIRTEL_MAX_ARGS; ++i) {
        out.words[4 + i] = slot.args[i];
        if ((mask & (1u << i)) == 0) continue;
        const uint64_t offset = slot.args[i] & 0xFFFFFFFFu;
        const uint64_t length = slot.args[i] >> 32;
        if (offset > MIRTEL_MAX_STRING || length > MIRTEL_MAX_STRING - offset) return false;
        std::memcpy(out.strings[i], slot.strings + offset, length);
        out.strings[i][length] = '\0';
        out.words[4 + i] = reinterpret_cast<uintptr_t>(out.strings[i]);
    }
    return true;
}

} // namespace

int32_t RingReader::open(const char *name, bool &missing) noexcept
{
    if (const int32_t rc = open_for_reading(name, file_, missing); rc != 0 || missing) return rc;
    first_copy_.reset(new (std::nothrow) Slot[kBatchSlots]);
    second_copy_.reset(new (std::nothrow) Slot[kBatchSlots]);
    if (!first_copy_ || !second_copy_) return static_cast<int32_t>(MIRTEL_E_NO_MEMORY);
    batch_count_ = 0;
    return 0;
}

int32_t RingReader::readable_range(SequenceRange &out) noexcept
{
    uint64_t end = 0;
    if (const int32_t rc = file_.read(&end, sizeof end, offsetof(FileHeader, next_seq))) return rc;
    const uint64_t count = file_.slot_count();
    out = {end > count ? end - count : 0, end};
    return 0;
}

int32_t RingReader::load_batch(uint64_t seq) noexcept
{
    const uint32_t index = static_cast<uint32_t>(seq % file_.slot_count());
    const uint32_t count = std::min(kBatchSlots, file_.slot_count() - index);
    const size_t bytes = count * sizeof(Slot);
    const uint64_t at = sizeof(FileHeader) + uint64_t{index} * sizeof(Slot);
    batch_count_ = 0;
    if (const int32_t rc = file_.read(first_copy_.get(), bytes, at)) return rc;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (const int32_t rc = file_.read(second_copy_.get(), bytes, at)) return rc;
    batch_seq_ = seq;
    batch_count_ = count;
    return 0;
}

int32_t RingReader::read(uint64_t seq, RecordCopy &out, bool &readable) noexcept
{
    readable = false;
    if (seq - batch_seq_ >= batch_count_)
        if (const int32_t rc = load_batch(seq)) return rc;
    const Slot &first = first_copy_[seq - batch_seq_];
    const Slot &second = second_copy_[seq - batch_seq_];
    if (first.state != complete_state(seq) || first.seq != seq || std::memcmp(&first, &second, sizeof first) != 0)
        return 0;
    readable = unpack(first, out);
    return 0;
}

} // namespace mirtel

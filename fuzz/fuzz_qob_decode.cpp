// Fuzz target: the record codec's decoder, against every compiled-in
// descriptor.
//
// The first byte picks one of the sixteen descriptors, the rest is the item.
// A refused item must leave the record all zero. An accepted one must encode
// again to the same bytes, but for the minor version, which the encoder takes
// from the descriptor: the item encoding has one form per record, so any
// difference is a value the decoder stored wrongly. Every record is freed, so
// LeakSanitizer sees what a failed decode might have left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "record_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > UINT32_MAX) return 0;
    const qob_descriptor *d = chosen_descriptor(data[0]);
    const uint8_t *item = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);

    std::vector<uint64_t> record((d->layout->size + 7) / 8, 0);
    if (qob_decode(item, len, record.data(), d) != 0) {
        FUZZ_CHECK(all_zero(record));
        return 0;
    }
    void *again = nullptr;
    uint32_t again_len = 0;
    FUZZ_CHECK(qob_encode(record.data(), d, &again, &again_len) == 0);
    FUZZ_CHECK(again_len == len);
    // The minor version sits after "QOB", the format byte, the name and the major.
    const size_t minor_at = 4 + 2 + std::strlen(d->name) + 4;
    const auto *bytes = static_cast<const uint8_t *>(again);
    FUZZ_CHECK(std::memcmp(bytes, item, minor_at) == 0);
    FUZZ_CHECK(std::memcmp(bytes + minor_at + 4, item + minor_at + 4, len - minor_at - 4) == 0);
    std::free(again);
    qob_free_indirections(record.data(), d);
    FUZZ_CHECK(all_zero(record));
    return 0;
}

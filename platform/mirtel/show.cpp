/* One buffer shown: each readable record copied out of the ring, its string
 * arguments made pointers into the copy, handed to the callback, and printed
 * with the one time text of the operator commands. The callback's output is
 * terminated here whatever it wrote, and a record it refuses is printed with
 * its identifier so that nothing disappears silently. */
#include "show.h"

#include <cinttypes>

#include "platform/cext/time_text.h"
#include "ring_reader.h"

namespace mirtel {
namespace {

constexpr int32_t kDecodedSize = 1024;

} // namespace

int32_t show_buffer(const char *name, mirtel_decode_fn decode, const ShowOptions &options, FILE *out) noexcept
{
    RingReader ring;
    bool missing = false;
    if (const int32_t rc = ring.open(name, missing); rc != 0 || missing) return rc;
    SequenceRange range;
    if (const int32_t rc = ring.readable_range(range)) return rc;
    if (range.end - range.first > options.last) range.first = range.end - options.last;

    RecordCopy record;
    char decoded[kDecodedSize];
    char time[cext::kTimeTextSize];
    uint64_t unreadable = 0;
    for (uint64_t seq = range.first; seq != range.end; ++seq) {
        bool readable = false;
        if (const int32_t rc = ring.read(seq, record, readable)) return rc;
        if (!readable) {
            ++unreadable;
            continue;
        }
        cext::time_text(static_cast<int64_t>(record.words[0]), time);
        decoded[0] = '\0';
        const int rc = decode(record.words, nullptr, decoded, kDecodedSize);
        decoded[kDecodedSize - 1] = '\0';
        if (rc == 0)
            std::fprintf(out, "%s %s: %s\n", time, name, decoded);
        else
            std::fprintf(out, "%s %s: unknown trace point 0x%" PRIx64 "\n", time, name, record.words[2]);
    }
    if (unreadable > 0) std::fprintf(out, "%s: %" PRIu64 " unreadable records skipped\n", name, unreadable);
    return 0;
}

} // namespace mirtel

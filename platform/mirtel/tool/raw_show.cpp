/* Raw records straight from the ring reader, so the tool shows what a writer
 * stored even for identifiers no display command knows. */
#include "raw_show.h"

#include <cinttypes>

#include "platform/cext/time_text.h"
#include "ring_reader.h"

namespace mirtel_tool {
namespace {

// Lists a buffer by walking the reader's sequence range from oldest to newest, printing each
// record that reads whole and counting the others. One RecordCopy is reused for all records, so
// each is printed before the next read overwrites it.
void print_quoted(const char *text, FILE *out)
{
    std::fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            std::fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7F)
            std::fprintf(out, "\\x%02x", *p);
        else
            std::fputc(*p, out);
    }
    std::fputc('"', out);
}

void print_record(const mirtel::RecordCopy &record, FILE *out)
{
    char time[cext::kTimeTextSize];
    cext::time_text(static_cast<int64_t>(record.words[0]), time);
    const uint64_t id = record.words[2];
    std::fprintf(out, "%s #%" PRIu64 " id=0x%" PRIx64 " pid=%" PRIu64, time, record.words[1], id, record.words[3]);
    unsigned count = MIRTEL_ID_ARG_COUNT(id);
    // The identifier comes from the file and its count may exceed the four arguments a record
    // holds, so it is capped before indexing.
    if (count > MIRTEL_MAX_ARGS) count = MIRTEL_MAX_ARGS;
    if (count > 0) std::fputs(" args:", out);
    for (unsigned i = 0; i < count; ++i) {
        std::fputc(' ', out);
        // The reader fills strings[i] only when the mask bit is set; for other arguments it holds
        // nothing from this record.
        if (MIRTEL_ID_STRING_MASK(id) & (1u << i))
            print_quoted(record.strings[i], out);
        else
            std::fprintf(out, "%" PRId64 " (0x%" PRIx64 ")", static_cast<int64_t>(record.words[4 + i]),
                         record.words[4 + i]);
    }
    std::fputc('\n', out);
}

} // namespace

int32_t raw_show(const char *name, FILE *out)
{
    mirtel::RingReader ring;
    bool missing = false;
    // A missing buffer returns 0 and prints nothing.
    if (const int32_t rc = ring.open(name, missing); rc != 0 || missing) return rc;
    mirtel::SequenceRange range;
    if (const int32_t rc = ring.readable_range(range)) return rc;
    mirtel::RecordCopy record;
    uint64_t unreadable = 0;
    // The range is taken once, so records written during the listing are not added; an empty ring
    // has first equal to end.
    for (uint64_t seq = range.first; seq != range.end; ++seq) {
        bool readable = false;
        if (const int32_t rc = ring.read(seq, record, readable)) return rc;
        if (readable)
            print_record(record, out);
        else
            ++unreadable;
    }
    if (unreadable > 0) std::fprintf(out, "%s: %" PRIu64 " unreadable records skipped\n", name, unreadable);
    return 0;
}

} // namespace mirtel_tool

// Fuzz target: showing a trace buffer file, which any process that can write
// the trace folder can damage.
//
// An input whose first byte is even is the whole file, as it lies on disk.
// One whose first byte is odd gets a well-formed header built for it (so the
// fuzzer spends its time on the slots): the next 8 bytes are the header's
// sequence counter and the rest the slots, as many whole slots as there are.
// Every string argument the callback is given must be a NUL-terminated text
// inside the reader's own copy; the output goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "layout.h"
#include "plok.h"
#include "show.h"
#include "temp_file.h"

namespace {

int touch_strings(const uint64_t *record, void *, char *out, int32_t out_size)
{
    const uint64_t id = record[2];
    size_t total = 0;
    for (unsigned i = 0; i < MIRTEL_MAX_ARGS; ++i)
        if (MIRTEL_ID_STRING_MASK(id) & (1u << i)) {
            const size_t length = std::strlen(reinterpret_cast<const char *>(record[4 + i]));
            FUZZ_CHECK(length <= MIRTEL_MAX_STRING);
            total += length;
        }
    FUZZ_CHECK(total <= MIRTEL_MAX_STRING);
    std::snprintf(out, static_cast<size_t>(out_size), "%zu", total);
    return (id & 1) ? -1 : 0;
}

std::vector<uint8_t> file_for(const uint8_t *data, size_t size)
{
    if (size == 0 || (data[0] & 1) == 0) return std::vector<uint8_t>(data + (size > 0), data + size);
    const size_t slots = size > 9 ? (size - 9) / sizeof(mirtel::Slot) : 0;
    if (slots == 0 || slots > mirtel::kMaxSlots) return {};
    mirtel::FileHeader header{};
    std::memcpy(header.magic, mirtel::kMagic, sizeof header.magic);
    header.version = mirtel::kFormatVersion;
    header.header_size = sizeof header;
    header.slot_size = sizeof(mirtel::Slot);
    header.slot_count = static_cast<uint32_t>(slots);
    std::memcpy(&header.next_seq, data + 1, sizeof header.next_seq);
    std::vector<uint8_t> file(mirtel::file_size(header.slot_count));
    std::memcpy(file.data(), &header, sizeof header);
    std::memcpy(file.data() + sizeof header, data + 9, file.size() - sizeof header);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempFile file("mirtel");
    static FILE *sink = std::fopen("/dev/null", "w");
    static const std::string name = [] {
        const std::string path = file.path();
        const size_t slash = path.rfind('/');
        setenv("MIRTEL_DIR", path.substr(0, slash).c_str(), 1);
        return path.substr(slash + 1);
    }();
    FUZZ_CHECK(sink != nullptr);
    const std::vector<uint8_t> bytes = file_for(data, size);
    file.write(bytes.data(), bytes.size());
    mirtel::ShowOptions options;
    const int32_t rc = mirtel::show_buffer(name.c_str(), touch_strings, options, sink);
    FUZZ_CHECK(rc == 0 || rc == static_cast<int32_t>(MIRTEL_E_DAMAGED) || rc == static_cast<int32_t>(MIRTEL_E_VERSION));
    return 0;
}

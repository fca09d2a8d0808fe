// Fuzz target: the JSON form of records.
//
// The first byte picks one of the sixteen compiled-in descriptors, the rest
// is read as a JSON document of that type. A refused document must leave the
// record all zero with a message. An accepted one must encode, decode back to
// a record that encodes to the same item, and show as JSON that reads back to
// that same item again: reading, the codec and writing agree on every value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/qob/record_json.h"
#include "record_choice.h"

namespace {

// A zeroed record of d's type, freed at the end of the scope.
struct Record {
    const qob_descriptor *d;
    std::vector<uint64_t> words;
    explicit Record(const qob_descriptor *descriptor) : d(descriptor), words((d->layout->size + 7) / 8, 0) {}
    ~Record() { qob_free_indirections(words.data(), d); }
    void *get() { return words.data(); }
};

std::string encoded(const qob_descriptor *d, const void *record)
{
    void *buffer = nullptr;
    uint32_t len = 0;
    FUZZ_CHECK(qob_encode(record, d, &buffer, &len) == 0);
    std::string item(static_cast<const char *>(buffer), len);
    std::free(buffer);
    return item;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const qob_descriptor *d = chosen_descriptor(data[0]);
    const std::string_view json(reinterpret_cast<const char *>(data + 1), size - 1);

    Record read(d);
    std::string error;
    if (!qob::record_from_json(json, *d, read.get(), error)) {
        FUZZ_CHECK(all_zero(read.words));
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string item = encoded(d, read.get());
    Record decoded(d);
    FUZZ_CHECK(qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), d) == 0);
    FUZZ_CHECK(encoded(d, decoded.get()) == item);

    std::string shown;
    FUZZ_CHECK(qob::record_to_json(decoded.get(), *d, shown));
    Record reread(d);
    FUZZ_CHECK(qob::record_from_json(shown, *d, reread.get(), error));
    FUZZ_CHECK(encoded(d, reread.get()) == item);
    return 0;
}

// Slot filling for metadata entries; see counter_entry.h. Texts are copied
// into zeroed slots, so shorter texts come out NUL-padded.
#include "korvun/counter_entry.h"

#include <algorithm>
#include <cstring>

namespace korvun {

namespace {

constexpr uint64_t kPairSlots = KORVUN_MAX_TAGS - 1;

void copy_into(char *slot, std::size_t slot_size, std::string_view text) noexcept
{
    const std::size_t n = std::min(text.size(), slot_size);
    if (n) std::memcpy(slot, text.data(), n);
}

} // namespace

CounterEntryWriter::CounterEntryWriter(korvun_counter_entry &entry, std::string_view encoding_path) noexcept
    : entry_(entry)
{
    // One byte short of the slot: the path always reads as a C string.
    copy_into(entry_.encoding_path, KORVUN_PATH_SIZE - 1, encoding_path);
}

void CounterEntryWriter::add_pair(std::string_view name, std::string_view text) noexcept
{
    if (tags_ + 2 > kPairSlots) return;
    put(name);
    put(text);
}

void CounterEntryWriter::finish(std::string_view leaf_name) noexcept
{
    put(leaf_name);
    entry_.n_tags = tags_;
}

void CounterEntryWriter::put(std::string_view tag) noexcept
{
    copy_into(entry_.tags[tags_], KORVUN_TAG_SIZE, tag);
    ++tags_;
}

} // namespace korvun

// Writing the metadata entry of a new counter: its encoding path and its tag
// texts in fixed slots.
//
// Pairs (key name and text, or "process-id" and its text) go in whole and in
// order while they fit in the first nine slots; the leaf's name always takes
// the next slot, so that readers find it last. Dropped pairs are still part
// of the counter's name, which is what identifies it.
#ifndef KORVUN_COUNTER_ENTRY_H
#define KORVUN_COUNTER_ENTRY_H

#include <cstdint>
#include <string_view>

#include "korvun/korvun.h"

namespace korvun {

class CounterEntryWriter {
  public:
    // The entry must still be as creation left it: all zero.
    CounterEntryWriter(korvun_counter_entry &entry, std::string_view encoding_path) noexcept;

    void add_pair(std::string_view name, std::string_view text) noexcept;
    void finish(std::string_view leaf_name) noexcept;

  private:
    void put(std::string_view tag) noexcept;

    korvun_counter_entry &entry_;
    uint64_t tags_ = 0;
};

} // namespace korvun

#endif

/* The ring's writer. Slot bodies are written with plain stores between
 * fences, as seqlocks do; only the state words and the header's counter are
 * atomic. A writer takes a slot only when its state is older
 * than the state it would write, so a writer that stalled for a whole lap of
 * the ring drops its record instead of overwriting a newer one. */
#include "ring.h"

#include <atomic>
#include <cstring>

namespace mirtel {
namespace {

// Packs the string arguments into the slot, each with its NUL, within
// MIRTEL_MAX_STRING bytes in all; a string cut short is cut before a UTF-8
// continuation byte, so it stays whole characters.
void pack_strings(Slot &slot, uint64_t id, const uint64_t *args)
{
    const unsigned count = MIRTEL_ID_ARG_COUNT(id);
    const unsigned mask = MIRTEL_ID_STRING_MASK(id);
    uint32_t used = 0;
    for (unsigned i = 0; i < MIRTEL_MAX_ARGS; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        const char *text = i < count ? reinterpret_cast<const char *>(static_cast<uintptr_t>(args[i])) : nullptr;
        if (text == nullptr) text = "";
        const uint32_t room = MIRTEL_MAX_STRING - used;
        uint32_t length = 0;
        if (room > 0) {
            const size_t full = strnlen(text, room);
            length = static_cast<uint32_t>(full < room ? full : room - 1);
            if (length < full)
                while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
            std::memcpy(slot.strings + used, text, length);
            slot.strings[used + length] = '\0';
        }
        slot.args[i] = string_word(used, length);
        used += room > 0 ? length + 1 : 0;
    }
}

} // namespace

void write_record(const Mapping &ring, uint64_t id, const uint64_t *args, uint64_t time_ms, uint64_t pid) noexcept
{
    const uint64_t seq = std::atomic_ref<uint64_t>(ring.header()->next_seq).fetch_add(1, std::memory_order_relaxed);
    Slot &slot = ring.slots()[seq % ring.slot_count()];
    std::atomic_ref<uint64_t> state(slot.state);
    uint64_t seen = state.load(std::memory_order_relaxed);
    do {
        if (seen >= writing_state(seq)) return;
    } while (
        !state.compare_exchange_weak(seen, writing_state(seq), std::memory_order_acquire, std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_release);

    slot.time_ms = time_ms;
    slot.seq = seq;
    slot.id = id;
    slot.pid = pid;
    const unsigned count = MIRTEL_ID_ARG_COUNT(id);
    for (unsigned i = 0; i < MIRTEL_MAX_ARGS; ++i) slot.args[i] = i < count ? args[i] : 0;
    pack_strings(slot, id, args);

    uint64_t expected = writing_state(seq);
    state.compare_exchange_strong(expected, complete_state(seq), std::memory_order_release, std::memory_order_relaxed);
}

} // namespace mirtel

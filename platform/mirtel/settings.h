/* Where buffer files live and how many slots a new one gets: settings of
 * this layer alone, read from the environment with secure_getenv so that a
 * privileged program ignores its caller's. */
#ifndef MIRTEL_SETTINGS_H
#define MIRTEL_SETTINGS_H

#include <cstdint>
#include <string>

namespace mirtel {

// MIRTEL_DIR, else $XDG_STATE_HOME/mirtel, else $HOME/.local/state/mirtel;
// "" when none is set.
std::string trace_folder();

// MIRTEL_SLOTS when it is a number from 1 to kMaxSlots, else kDefaultSlots.
// Read only when a buffer file is created.
uint32_t slots_for_new_buffer() noexcept;

} // namespace mirtel

#endif

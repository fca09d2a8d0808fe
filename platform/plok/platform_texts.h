/* The texts of the platform's own error codes (module 0x81), one block per
 * layer, kept apart from the registered tables because they need no loading. */
#ifndef PLOK_PLATFORM_TEXTS_H
#define PLOK_PLATFORM_TEXTS_H

#include <cstdint>

namespace plok {

// The text of a platform code, or null when the platform has none for it.
const char *platform_text(uint32_t code) noexcept;

} // namespace plok

#endif

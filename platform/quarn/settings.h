/* Where the database file lives and how long a locked database is waited
 * for: settings of this layer alone, read from the environment at each bind
 * (with secure_getenv, so that a privileged program ignores its caller's). */
#ifndef QUARN_SETTINGS_H
#define QUARN_SETTINGS_H

#include <string>

namespace quarn {

// QUARN_DB, else $XDG_STATE_HOME/quarn/quarn.db, else
// $HOME/.local/state/quarn/quarn.db, made absolute against the working
// folder; "" when none of the three is set.
std::string database_path();

// QUARN_BUSY_MS when it is a number up to kMaxBusyMs, else kDefaultBusyMs.
int busy_wait_ms() noexcept;

constexpr int kDefaultBusyMs = 2000;
constexpr int kMaxBusyMs = 600000;

} // namespace quarn

#endif

/* SQLite result codes in terms of the platform's QUARN_E_* codes. */
#ifndef QUARN_RESULT_CODES_H
#define QUARN_RESULT_CODES_H

#include <cstdint>

namespace quarn {

// 0 for SQLITE_OK, SQLITE_ROW and SQLITE_DONE; a QUARN_E_* code otherwise.
// rc may be a primary or an extended code.
int32_t from_sqlite(int rc) noexcept;

// A platform code as the signed value the interface returns.
constexpr int32_t code(uint32_t platform_code) noexcept { return static_cast<int32_t>(platform_code); }

} // namespace quarn

#endif

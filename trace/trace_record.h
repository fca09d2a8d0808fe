// Reading the words of a trace record as the decode callbacks receive them:
// the identifier in word 2, arguments 0 to 3 in words 4 to 7; an integer
// argument is the low 32 bits of its word, a string argument a pointer.
#ifndef IXO_TRACE_RECORD_H
#define IXO_TRACE_RECORD_H

#include <cstdint>

namespace ixo_trace {

inline uint64_t identifier(const uint64_t *record) noexcept { return record[2]; }
inline uint64_t word(const uint64_t *record, int arg) noexcept { return record[4 + arg]; }
inline uint32_t u32(const uint64_t *record, int arg) noexcept { return static_cast<uint32_t>(word(record, arg)); }
inline int32_t i32(const uint64_t *record, int arg) noexcept { return static_cast<int32_t>(u32(record, arg)); }
// A null pointer prints as the C library prints one, without reading it.
inline const char *text(const uint64_t *record, int arg) noexcept
{
    const char *s = reinterpret_cast<const char *>(static_cast<uintptr_t>(word(record, arg)));
    return s ? s : "(null)";
}

} // namespace ixo_trace

#endif

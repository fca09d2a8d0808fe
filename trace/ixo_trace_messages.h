// The detection process's trace messages: one decode callback per buffer,
// each knowing exactly that buffer's trace points, and a combined callback
// that dispatches on the buffer code of the identifier.
#ifndef IXO_TRACE_MESSAGES_H
#define IXO_TRACE_MESSAGES_H

#include <cstdint>

namespace ixo_trace {

using Decoder = int (*)(const uint64_t *record, void *unused, char *out, int32_t out_size);

int decode_errors(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_basic(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_func(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_internal(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_pybasic(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_pyerror(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_pydetails(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_events(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;
int decode_combined(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;

} // namespace ixo_trace

#endif

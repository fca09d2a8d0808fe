// The FRU control MIB component's trace messages.
#ifndef IXO_FRUCTRLMIB_TRACE_MESSAGES_H
#define IXO_FRUCTRLMIB_TRACE_MESSAGES_H

#include <cstdint>

namespace ixo_trace {

// Writes the text of identifiers 1 to 3 within out_size and returns 0; -1
// for any other identifier.
int decode_fructrlmib(const uint64_t *record, void *unused, char *out, int32_t out_size) noexcept;

} // namespace ixo_trace

#endif

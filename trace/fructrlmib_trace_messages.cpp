// The FRU control MIB component's three trace points. Their texts hold no
// conversions, so they are written as they stand.
#include "fructrlmib_trace_messages.h"

#include <cstdio>

#include "trace_record.h"

namespace ixo_trace {

int decode_fructrlmib(const uint64_t *record, void *, char *out, int32_t out_size) noexcept
{
    const char *text;
    switch (identifier(record)) {
    case 1: text = "frucontrolmib_admin_handle_noti_events : entering."; break;
    case 2: text = "frucontrolmib_admin_handle_noti_events : bad input info_p parameter"; break;
    case 3: text = "frucontrolmib_admin_handle_noti_events : exiting."; break;
    default: return -1;
    }
    if (out && out_size > 0) std::snprintf(out, static_cast<size_t>(out_size), "%s", text);
    return 0;
}

} // namespace ixo_trace

/* Showing one buffer through a decode callback, oldest record first. */
#ifndef MIRTEL_SHOW_H
#define MIRTEL_SHOW_H

#include <cstdint>
#include <cstdio>

#include "mirtel.h"
#include "show_options.h"

namespace mirtel {

// Prints the buffer's records on out, one line each:
//   "<time text> <buffer>: <decoded text>"
//   "<time text> <buffer>: unknown trace point 0x<identifier in hex>"
// and, only when records of the range could not be read, a last line
//   "<buffer>: <n> unreadable records skipped"
// A missing buffer prints nothing. 0, or a MIRTEL_E_* code that the caller
// reports: from opening, with nothing printed, or from a file truncated
// while it is read, after the records read before.
int32_t show_buffer(const char *name, mirtel_decode_fn decode, const ShowOptions &options, FILE *out) noexcept;

} // namespace mirtel

#endif

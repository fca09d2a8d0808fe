/* The block readers of recorded streams (tap_stream.h). Only the engine's
 * module exports them: libkorvun decodes block headers in place and exports
 * neither, so they are declared apart from tap_stream.h, which libkorvun
 * installs, and a program built against libkorvun cannot call them. */
#ifndef IXO_TAP_BLOCK_READ_H
#define IXO_TAP_BLOCK_READ_H

#include <stdint.h>
#include <stdio.h>

#include "ixo/c_api.h"
#include "telemetry/tap_stream.h"

IXO_BEGIN_DECLS

IXO_API void tap_header_from_buf(tap_header *header, const uint8_t in[TAP_HEADER_SIZE]) IXO_NOEXCEPT;
/* 0 block read; 1 length above size (header consumed, payload unread);
 * 2 short header or short payload (also for a length of 0). */
IXO_API int tap_read_block(FILE *file, tap_header *header, uint8_t *buf, uint32_t size) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

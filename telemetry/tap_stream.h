/* Recorded telemetry streams (TAP): blocks of a 12-byte big-endian header
 * (four 16-bit words, then the 32-bit payload length) followed by one packed
 * telemetry.Telemetry, back to back until end of file.
 *
 * The processor reads a stream from a file or standard input, decodes every
 * block, hands each row to on_field, and then either prints (print mode) or
 * re-emits the stream on standard output with nested bytes-valued fields
 * removed (filter mode). Single-threaded; writes only to standard output.
 * The block readers are declared in tap_block_read.h. */
#ifndef IXO_TAP_STREAM_H
#define IXO_TAP_STREAM_H

#include <stdint.h>
#include <stdio.h>

#include "ixo/c_api.h"
#include "telemetry/telemetry.pb-c.h"

IXO_BEGIN_DECLS

#define TAP_HEADER_SIZE 12
#define TAP_MAX_PAYLOAD 67108864u /* 64 MiB */

typedef struct tap_header {
    uint16_t words[4]; /* ignored on reading; written as 1, 4, 1, 0 */
    uint32_t length;   /* payload bytes */
} tap_header;

typedef struct tap_processor tap_processor;
typedef int (*tap_log_fn)(const char *format, ...);
typedef void (*tap_field_fn)(tap_processor *processor, Telemetry__TelemetryField *row);

struct tap_processor {
    int32_t blocks_received;
    int32_t print_mode; /* 1 print, 0 filter */
    tap_log_fn log;     /* progress and error messages */
    tap_field_fn on_field;
};

IXO_API void tap_header_to_buf(const tap_header *header, uint8_t out[TAP_HEADER_SIZE]) IXO_NOEXCEPT;

IXO_API void stdout_cbuf_adapter(ProtobufCBuffer *buffer, size_t len, const uint8_t *data) IXO_NOEXCEPT;
/* Writes one block for the message to standard output; returns the payload size. */
IXO_API size_t stream_telemetry_structure(const Telemetry__Telemetry *message) IXO_NOEXCEPT;
/* Frees and drops every bytes-valued descendant of node (not node itself). */
IXO_API void remove_large_blocks(Telemetry__TelemetryField *node) IXO_NOEXCEPT;
/* The standard on_field: strip bytes, and print the row in print mode. */
IXO_API void test_proc(tap_processor *processor, Telemetry__TelemetryField *row) IXO_NOEXCEPT;

IXO_API void parse_block(tap_processor *processor, const tap_header *header, const uint8_t *payload) IXO_NOEXCEPT;
IXO_API void parse_stream(tap_processor *processor, FILE *file) IXO_NOEXCEPT;
/* Reads the file, or standard input for a null path or "-". */
IXO_API void parse_file(tap_processor *processor, const char *path) IXO_NOEXCEPT;
/* Runs standard input through a processor: "print" prints, any other mode filters. */
IXO_API void run_tap_processor(const char *mode) IXO_NOEXCEPT;
IXO_API int noop_printf(const char *format, ...) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

// Filter mode's pass-through: the packed messages that unpacking, stripping
// bytes-valued fields and re-packing would give back byte for byte, so that
// the stream filter can copy them without building the message tree.
//
// Internal to the libraries that carry the stream processor (not exported).
#ifndef IXO_TAP_FILTER_H
#define IXO_TAP_FILTER_H

#include <cstddef>
#include <cstdint>

#include "telemetry/tap_stream.h"

// What the filter reports of a message it passes through, as it would of the
// unpacked message: the encoding path (without a terminating zero; empty when
// absent) and the number of rows.
struct TapPassThrough {
    const uint8_t *encoding_path = nullptr;
    size_t encoding_path_size = 0;
    size_t rows = 0;
};

// True only when the payload unpacks (within the nesting limit) and packing it
// again, with every bytes-valued field below its rows removed, writes exactly
// these bytes: every field in the order and form that protobuf-c packs it, and
// no bytes-valued TelemetryField anywhere. False for everything else, also for
// some payloads that re-pack unchanged (unknown fields, for one); those take
// the re-packing path, which gives the same bytes.
bool tap_payload_passes_unchanged(const uint8_t *payload, size_t size, TapPassThrough *facts) noexcept;

// parse_block without the pass-through: every block is unpacked, handed to
// on_field and, in filter mode, re-packed. parse_block must write and log
// exactly what this does; the differential test and fuzz target hold it to it.
void tap_parse_block_repacking(tap_processor *processor, const tap_header *header, const uint8_t *payload) noexcept;

#endif

// Recorded telemetry streams: block header codec, reader, filter and printer
// driver. One 64 MiB payload buffer serves a whole stream; every decoded
// message is freed before the next block is read. The filter copies a message
// that re-packing would leave as it is (tap_filter.h) and re-packs the rest.
#include "telemetry/tap_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ixo/malloc_ptr.h"
#include "telemetry/field_printer.h"
#include "telemetry/tap_block_read.h"
#include "telemetry/tap_filter.h"
#include "telemetry/telemetry_limits.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};

struct MessageDeleter {
    void operator()(Telemetry__Telemetry *m) const noexcept { telemetry__telemetry__free_unpacked(m, nullptr); }
};
using MessagePtr = std::unique_ptr<Telemetry__Telemetry, MessageDeleter>;

uint16_t be16(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t be32(const uint8_t *p) noexcept
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_be16(uint8_t *p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool is_bytes(const Telemetry__TelemetryField *f) noexcept
{
    return f->typed_value_case == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE;
}

} // namespace

extern "C" {

void tap_header_to_buf(const tap_header *header, uint8_t out[TAP_HEADER_SIZE]) noexcept
{
    for (int i = 0; i < 4; ++i) put_be16(out + 2 * i, header->words[i]);
    put_be16(out + 8, static_cast<uint16_t>(header->length >> 16));
    put_be16(out + 10, static_cast<uint16_t>(header->length));
}

void tap_header_from_buf(tap_header *header, const uint8_t in[TAP_HEADER_SIZE]) noexcept
{
    for (int i = 0; i < 4; ++i) header->words[i] = be16(in + 2 * i);
    header->length = be32(in + 8);
}

int tap_read_block(FILE *file, tap_header *header, uint8_t *buf, uint32_t size) noexcept
{
    uint8_t raw[TAP_HEADER_SIZE];
    if (std::fread(raw, sizeof raw, 1, file) != 1) return 2;
    tap_header_from_buf(header, raw);
    if (header->length > size) return 1;
    if (std::fread(buf, header->length, 1, file) != 1) return 2;
    return 0;
}

void stdout_cbuf_adapter(ProtobufCBuffer *, size_t len, const uint8_t *data) noexcept
{
    std::fwrite(data, len, 1, stdout);
}

size_t stream_telemetry_structure(const Telemetry__Telemetry *message) noexcept
{
    const size_t size = telemetry__telemetry__get_packed_size(message);
    const tap_header header{{1, 4, 1, 0}, static_cast<uint32_t>(size)};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&header, raw);
    std::fwrite(raw, sizeof raw, 1, stdout);
    ProtobufCBuffer out{stdout_cbuf_adapter};
    // The packer appends field by field; packing into one block first makes
    // the whole payload a single write. Without memory for it, stream it.
    ixo::MallocPtr<uint8_t> packed(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
    if (packed) {
        telemetry__telemetry__pack(message, packed.get());
        out.append(&out, size, packed.get());
    } else {
        telemetry__telemetry__pack_to_buffer(message, &out);
    }
    return size;
}

void remove_large_blocks(Telemetry__TelemetryField *node) noexcept
{
    size_t kept = 0;
    for (size_t i = 0; i < node->n_fields; ++i) {
        Telemetry__TelemetryField *child = node->fields[i];
        if (is_bytes(child)) {
            telemetry__telemetry_field__free_unpacked(child, nullptr);
            continue;
        }
        remove_large_blocks(child);
        node->fields[kept++] = child;
    }
    node->n_fields = kept;
}

void test_proc(tap_processor *processor, Telemetry__TelemetryField *row) noexcept
{
    remove_large_blocks(row);
    if (processor->print_mode) print_field_structure(row);
}

} // extern "C"

namespace {

void count_block(tap_processor *processor, const tap_header *header) noexcept
{
    processor->blocks_received += 1;
    processor->log("Data block #%d received. size=%u\n", processor->blocks_received, header->length);
}

void log_message(tap_processor *processor, const char *encoding_path, size_t rows) noexcept
{
    processor->log("encoding_path %s (%u fields)\n", encoding_path, static_cast<unsigned>(rows));
}

// Writes the block's payload as it came, under a fresh header, when the
// standard filter's unpacking and re-packing would give back the same bytes;
// logs as that path would. False, with nothing logged or written, otherwise.
bool pass_through(tap_processor *processor, const tap_header *header, const uint8_t *payload) noexcept
{
    TapPassThrough facts;
    if (!tap_payload_passes_unchanged(payload, header->length, &facts)) return false;
    // The log takes a C string; the scan made sure the path has no zero byte.
    char small[256];
    ixo::MallocPtr<char> large;
    char *path = small;
    if (facts.encoding_path_size >= sizeof small) {
        large.reset(static_cast<char *>(std::malloc(facts.encoding_path_size + 1)));
        if (!large) return false;
        path = large.get();
    }
    if (facts.encoding_path_size != 0) std::memcpy(path, facts.encoding_path, facts.encoding_path_size);
    path[facts.encoding_path_size] = '\0';
    log_message(processor, path, facts.rows);

    const tap_header out{{1, 4, 1, 0}, header->length};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&out, raw);
    std::fwrite(raw, sizeof raw, 1, stdout);
    if (header->length != 0) std::fwrite(payload, header->length, 1, stdout);
    return true;
}

// Everything after the progress line, through the unpacked message.
void unpack_and_process(tap_processor *processor, const tap_header *header, const uint8_t *payload) noexcept
{
    MessagePtr message;
    if (telemetry_nesting_within_limit(payload, header->length))
        message.reset(telemetry__telemetry__unpack(nullptr, header->length, payload));
    if (message && telemetry_has_field_number_zero(&message->base)) message.reset();
    if (!message) {
        processor->log("telemetry unpack gives NULL pointer \n");
        return;
    }
    log_message(processor, message->encoding_path ? message->encoding_path : "", message->n_data_gpbkv);
    for (size_t i = 0; i < message->n_data_gpbkv; ++i) processor->on_field(processor, message->data_gpbkv[i]);
    if (processor->print_mode == 0) stream_telemetry_structure(message.get());
}

} // namespace

void tap_parse_block_repacking(tap_processor *processor, const tap_header *header, const uint8_t *payload) noexcept
{
    count_block(processor, header);
    unpack_and_process(processor, header, payload);
}

extern "C" {

void parse_block(tap_processor *processor, const tap_header *header, const uint8_t *payload) noexcept
{
    count_block(processor, header);
    // The standard filter only strips bytes-valued fields and re-packs: a
    // message that comes in the form re-packing writes, without such fields,
    // is copied instead of decoded and rebuilt. Other callbacks see the rows.
    if (processor->print_mode == 0 && processor->on_field == test_proc && pass_through(processor, header, payload))
        return;
    unpack_and_process(processor, header, payload);
}

void parse_stream(tap_processor *processor, FILE *file) noexcept
{
    ixo::MallocPtr<uint8_t> payload(static_cast<uint8_t *>(std::malloc(TAP_MAX_PAYLOAD)));
    if (!payload) {
        processor->log("Not enough memory for a %u byte data buffer\n", TAP_MAX_PAYLOAD);
        return;
    }
    uint8_t raw[TAP_HEADER_SIZE];
    // Fewer than 12 bytes where a header should start is the normal end.
    while (std::fread(raw, sizeof raw, 1, file) == 1) {
        tap_header header;
        tap_header_from_buf(&header, raw);
        if (header.length > TAP_MAX_PAYLOAD) {
            processor->log("Data block is too big. Invalid file? size=%u\n", header.length);
            return;
        }
        if (std::fread(payload.get(), header.length, 1, file) != 1) {
            processor->log("Unexpected error. Failed to read %u data bytes", header.length);
            return;
        }
        parse_block(processor, &header, payload.get());
    }
}

void parse_file(tap_processor *processor, const char *path) noexcept
{
    if (!path || std::string_view(path) == "-") {
        parse_stream(processor, stdin);
        return;
    }
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        std::printf("failed to read file %s\n", path);
        return;
    }
    processor->log("reading file %s\n", path);
    parse_stream(processor, file.get());
}

void run_tap_processor(const char *mode) noexcept
{
    tap_processor processor{0, 0, noop_printf, test_proc};
    if (mode && std::string_view(mode) == "print") {
        processor.print_mode = 1;
        processor.log = std::printf;
    }
    parse_file(&processor, nullptr);
}

int noop_printf(const char *, ...) noexcept { return 0; }

} // extern "C"

// The trace points of the detection process and their texts. Identifiers are
// compared whole (message number, buffer code, argument count and string
// mask), so a record written with other arguments than its trace point
// declares is refused rather than misread. Every text is written within the
// size the trace library gives, escaped: the strings of a record are the
// detection process's, and nothing they hold may drive the terminal.
#include "ixo_trace_messages.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/cext/cext.h"
#include "platform/cext/time_text.h"
#include "platform/plok/plok.h"
#include "trace_record.h"

namespace ixo_trace {

namespace {

constexpr uint64_t kInternal = 0x10100080001;
constexpr uint64_t kPybasic = 0x10100120001;
constexpr uint64_t kPyerror = 0x10100140001;
constexpr uint64_t kPydetails = 0x10100180001;

// Formats, then escapes into out within out_size, and returns 0; a size of
// 0 or less writes nothing. The formats hold no controls or backslashes, so
// escaping the whole text changes only what the arguments brought. Escaping
// never shortens a text, so the formatted text is needed only as far as
// out_size reaches; without memory for it the text is left empty.
__attribute__((format(printf, 3, 4))) int put(char *out, int32_t out_size, const char *format, ...) noexcept
{
    if (!out || out_size <= 0) return 0;
    out[0] = '\0';
    const auto size = static_cast<size_t>(out_size);
    std::unique_ptr<char[]> formatted(new (std::nothrow) char[size]);
    if (!formatted) return 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted.get(), size, format, args);
    va_end(args);
    cext_escape_controls(out, size, formatted.get());
    return 0;
}

// The platform error text of argument 0, for the messages that show a code.
const char *code_text(const uint64_t *r) noexcept { return plok_strerror(i32(r, 0)); }

int put_process_text(const uint64_t *r, uint64_t expected, char *out, int32_t out_size) noexcept
{
    return identifier(r) == expected ? put(out, out_size, "[P]: %s", text(r, 0)) : -1;
}

} // namespace

int decode_errors(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    switch (identifier(r)) {
    case 0x100020001: return put(out, out_size, "Invalid Data [%u] ", u32(r, 0));
    case 0x100020002: return put(out, out_size, "Error : with code [%u] ", u32(r, 0));
    case 0x10100020003: return put(out, out_size, "Error : with error msg [%s] ", text(r, 0));
    case 0x30300020004: return put(out, out_size, "[%s:%s:%u] ", text(r, 0), text(r, 1), u32(r, 2));
    case 0x10100020005: return put(out, out_size, "[P]: %s", text(r, 0));
    case 0x10100020006: return put(out, out_size, " Error : %s", text(r, 0));
    case 0x100020007:
        return put(out, out_size, "Error : quarn_bind() failed with error 0x%x : %s", u32(r, 0), code_text(r));
    case 0x100020008:
        return put(out, out_size, "msg:quarn register notification for mdt root, err:0x%x, errstr:%s", u32(r, 0),
                   code_text(r));
    case 0x100020009:
        return put(out, out_size, "Error : quarn_edm_fns_init() failed with error 0x%x : %s", u32(r, 0), code_text(r));
    case 0x10002000A:
        return put(out, out_size, "Error : quarn_register_edm2() failed with error 0x%x : %s", u32(r, 0), code_text(r));
    case 0x10002000B:
        return put(out, out_size, "Error : qob_register_all_ixo_oper_qobs() failed with error 0x%x : %s", u32(r, 0),
                   code_text(r));
    case 0x10002000C:
        return put(out, out_size, "Failed to Initialise Exporter err:0x%x, errstr:%s", u32(r, 0), code_text(r));
    case 0x10002000D:
        return put(out, out_size, "Failed to Export data to EDT err:0x%x, errstr:%s", u32(r, 0), code_text(r));
    default: return -1;
    }
}

int decode_basic(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    switch (identifier(r)) {
    case 0x100010001: return put(out, out_size, "Inputdata:%u", u32(r, 0));
    case 0x10100010002: return put(out, out_size, "Event:%s", text(r, 0));
    case 0x100010003: return put(out, out_size, "msg:sent_pulse, event:0x%x", u32(r, 0));
    case 0x100010004: return put(out, out_size, "msg:signal_handler, sig:0x%x", u32(r, 0));
    case 0x200010005: return put(out, out_size, "msg:role_change, new:0x%x, old:0x%x", u32(r, 0), u32(r, 1));
    case 0x100010006: return put(out, out_size, "msg:verify_ixo_en, event:0x%x", u32(r, 0));
    case 0x100010007: return put(out, out_size, "msg:verify_ixo_input_mdt-sensor-group-id, event:0x%x", u32(r, 0));
    default: return -1;
    }
}

int decode_func(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    switch (identifier(r)) {
    case 0x10100040001: return put(out, out_size, "Entry : [%s]", text(r, 0));
    case 0x10200040002: return put(out, out_size, "Exit  : [%s][rc:%d]", text(r, 0), i32(r, 1));
    case 0x10100040003: return put(out, out_size, "Exit  : [%s]", text(r, 0));
    default: return -1;
    }
}

int decode_internal(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    return put_process_text(r, kInternal, out, out_size);
}

int decode_pybasic(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    return put_process_text(r, kPybasic, out, out_size);
}

int decode_pyerror(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    return put_process_text(r, kPyerror, out, out_size);
}

int decode_pydetails(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    return put_process_text(r, kPydetails, out, out_size);
}

int decode_events(const uint64_t *r, void *, char *out, int32_t out_size) noexcept
{
    if (identifier(r) != 0x80400110001) return -1;
    const uint64_t ms = word(r, 2);
    char when[cext::kTimeTextSize];
    return put(out, out_size, "Ixo-output: Number of Events %d, Id : %d, Timestamp: %s (%lu), Description : { %s }",
               i32(r, 0), i32(r, 1), cext::time_text(static_cast<int64_t>(ms), when), static_cast<unsigned long>(ms),
               text(r, 3));
}

int decode_combined(const uint64_t *r, void *unused, char *out, int32_t out_size) noexcept
{
    switch ((identifier(r) >> 16) & 0xFF) {
    case 0x01: return decode_basic(r, unused, out, out_size);
    case 0x02: return decode_errors(r, unused, out, out_size);
    case 0x04: return decode_func(r, unused, out, out_size);
    case 0x11: return decode_events(r, unused, out, out_size);
    case 0x08: return put_process_text(r, kInternal, out, out_size);
    case 0x12: return put_process_text(r, kPybasic, out, out_size);
    case 0x14: return put_process_text(r, kPyerror, out, out_size);
    case 0x18: return put_process_text(r, kPydetails, out, out_size);
    default: return -1;
    }
}

} // namespace ixo_trace

/* The platform's own codes and texts. A plain table: the codes are few, and a
 * linear scan keeps the list in the same order as plok.h for review. */
#include "platform_texts.h"

#include "plok.h"

namespace plok {
namespace {

// Gives the fixed text for a full 32-bit platform code by walking a constant table from the top.
// plok_strerror asks here only when the module field is 0x81, and builds its generic text when the
// answer is null. The table holds string literals and is never written, so threads need no lock
// and a returned pointer stays valid without being freed.
struct PlatformText {
    // The whole code, not its low 16 bits. 0x0081C205 has module field 0x81 but lacks bit 31, so
    // it matches nothing here and ends as an unknown error.
    uint32_t code;
    const char *text;
};

// A code left out of this list still works but prints as the generic text; if one were listed
// twice, the upper entry would be used.
constexpr PlatformText kTexts[] = {
    {QUARN_E_LIBRARY_ABSENT, "System database library not installed"},
    {QUARN_E_INVALID, "Invalid argument to the system database"},
    {QUARN_E_NO_DATABASE, "System database file does not exist"},
    {QUARN_E_UNREADABLE, "System database file cannot be opened or is not a system database"},
    {QUARN_E_BUSY, "System database stayed locked longer than the wait allows"},
    {QUARN_E_NOT_FOUND, "No such item in the system database"},
    {QUARN_E_NO_MEMORY, "Not enough memory for the system database"},
    {QUARN_E_READ_ONLY, "Write through a read-only system database binding"},
    {QUARN_E_IO, "System database input/output failure"},
    {QUARN_E_TOO_LARGE, "Item or name too large for the system database"},
    {QOB_E_INVALID, "Invalid argument to the record codec"},
    {QOB_E_TRUNCATED, "Record item ends inside a value"},
    {QOB_E_NOT_A_RECORD, "Item is not a record, or its format version is not readable"},
    {QOB_E_WRONG_TYPE, "Item holds a record of another type"},
    {QOB_E_WRONG_VERSION, "Record major version differs from the reader's"},
    {QOB_E_BAD_VALUE, "Record holds an unknown discriminator, an absurd count or length, or a bad string"},
    {QOB_E_TRAILING, "Bytes follow the record in the item"},
    {QOB_E_NO_MEMORY, "Not enough memory for the record codec"},
    {QOB_E_BAD_SCHEMA, "Record descriptor texts and layout do not agree"},
    {QOB_E_BAD_JSON, "JSON form of a record is malformed or does not fit its record type"},
    {MIRTEL_E_INVALID, "Invalid argument to the trace library"},
    {MIRTEL_E_NO_FOLDER, "No trace buffer folder is set"},
    {MIRTEL_E_IO, "Trace buffer file cannot be created, opened or mapped"},
    {MIRTEL_E_DAMAGED, "Trace buffer file is damaged or not a trace buffer"},
    {MIRTEL_E_VERSION, "Trace buffer file has a format version this library does not read"},
    {MIRTEL_E_NO_MEMORY, "Not enough memory for the trace library"},
    {MIRTEL_E_NO_SPACE, "No space for the trace buffer file (disk full, quota or file size limit)"},
};

} // namespace

const char *platform_text(uint32_t code) noexcept
{
    for (const PlatformText &t : kTexts)
        if (t.code == code) return t.text;
    // Null, not an empty string, is what makes the caller fall back.
    return nullptr;
}

} // namespace plok

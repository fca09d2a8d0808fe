/* The C interface of libixo_records: argument checks, then the codec and its
 * JSON form (qob_static) over the compiled-in descriptors. Nothing throws out
 * of here: the only exceptions possible are failed allocations, which become
 * QOB_E_NO_MEMORY. */
#include "ixo_records.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ixo/malloc_ptr.h"
#include "plok.h"
#include "qob.h"
#include "record_descriptors.h"
#include "record_json.h"

namespace {

constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// Copies text into the caller's buffer, cut so that no UTF-8 character is
// split (the bindings decode it strictly enough to notice).
void put_error(char *error, uint32_t error_size, std::string_view text) noexcept
{
    if (error == nullptr || error_size == 0) return;
    size_t n = text.size();
    if (n >= error_size) {
        n = error_size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
    }
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

int32_t fail(char *error, uint32_t error_size, uint32_t rc, std::string_view text) noexcept
{
    put_error(error, error_size, text);
    return code(rc);
}

int32_t fail_at(char *error, uint32_t error_size, uint32_t rc, const char *type, const char *what) noexcept
{
    try {
        return fail(error, error_size, rc, std::string(type) + ": " + what);
    } catch (...) {
        return fail(error, error_size, rc, what);
    }
}

// Zeroed storage for one record (calloc: padding zero too, aligned for any
// member), its indirections freed with it. One spare byte keeps calloc from
// ever being asked for nothing.
class Record {
  public:
    explicit Record(const qob_descriptor &d) noexcept : d_(d), storage_(std::calloc(1, d.layout->size + 1)) {}
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record()
    {
        if (storage_) qob_free_indirections(storage_.get(), &d_);
    }
    void *get() const noexcept { return storage_.get(); }

  private:
    const qob_descriptor &d_;
    ixo::MallocPtr<void> storage_;
};

// The descriptor of a type name, or null with the failure reported.
const qob_descriptor *descriptor_of(const char *type, char *error, uint32_t error_size, int32_t &rc)
{
    const qob_descriptor *d = ixo_record_descriptor(type);
    if (d == nullptr) rc = fail(error, error_size, QOB_E_INVALID, std::string("unknown record type \"") + type + "\"");
    return d;
}

// record_from_json tells its failures apart only by text: these two are not
// about the document.
uint32_t reading_failure(const std::string &text)
{
    if (text == "out of memory" || (text.size() > 15 && text.ends_with(": out of memory"))) return QOB_E_NO_MEMORY;
    if (text == "bad descriptor") return QOB_E_BAD_SCHEMA;
    return QOB_E_BAD_JSON;
}

} // namespace

uint32_t ixo_records_type_count(void) noexcept
{
    uint32_t n = 0;
    while (ixo_record_descriptors[n] != nullptr) ++n;
    return n;
}

const char *ixo_records_type_name(uint32_t index) noexcept
{
    return index < ixo_records_type_count() ? ixo_record_descriptors[index]->name : nullptr;
}

int32_t ixo_records_encode(const char *type, const char *json, size_t json_len, void **item, uint32_t *item_len,
                           char *error, uint32_t error_size) noexcept
{
    if (item != nullptr) *item = nullptr;
    if (item_len != nullptr) *item_len = 0;
    put_error(error, error_size, "");
    if (type == nullptr || (json == nullptr && json_len > 0) || item == nullptr || item_len == nullptr)
        return fail(error, error_size, QOB_E_INVALID, "null argument");
    try {
        int32_t rc = 0;
        const qob_descriptor *d = descriptor_of(type, error, error_size, rc);
        if (d == nullptr) return rc;
        if (json_len > IXO_RECORDS_MAX_JSON)
            return fail(error, error_size, QOB_E_BAD_JSON,
                        "JSON: document longer than " + std::to_string(IXO_RECORDS_MAX_JSON) + " bytes");
        // JSON text never holds a NUL byte, and the parser would take one for
        // the end of the document, silently dropping what follows.
        if (const void *nul = json_len > 0 ? std::memchr(json, '\0', json_len) : nullptr)
            return fail(error, error_size, QOB_E_BAD_JSON,
                        "JSON: NUL byte at offset " + std::to_string(static_cast<const char *>(nul) - json));
        Record record(*d);
        if (record.get() == nullptr) return fail_at(error, error_size, QOB_E_NO_MEMORY, type, "out of memory");
        std::string reason;
        if (!qob::record_from_json(std::string_view(json == nullptr ? "" : json, json_len), *d, record.get(), reason))
            return fail(error, error_size, reading_failure(reason), reason);
        if ((rc = qob_encode(record.get(), d, item, item_len)) != 0)
            return fail_at(error, error_size, static_cast<uint32_t>(rc), type, plok_strerror(rc));
        return 0;
    } catch (...) {
        return fail(error, error_size, QOB_E_NO_MEMORY, "out of memory");
    }
}

int32_t ixo_records_decode(const char *type, const void *item, uint32_t item_len, int32_t indent, char **json,
                           size_t *json_len, char *error, uint32_t error_size) noexcept
{
    if (json != nullptr) *json = nullptr;
    if (json_len != nullptr) *json_len = 0;
    put_error(error, error_size, "");
    if (type == nullptr || (item == nullptr && item_len > 0) || json == nullptr)
        return fail(error, error_size, QOB_E_INVALID, "null argument");
    try {
        int32_t rc = 0;
        const qob_descriptor *d = descriptor_of(type, error, error_size, rc);
        if (d == nullptr) return rc;
        if (indent > IXO_RECORDS_MAX_INDENT)
            return fail_at(error, error_size, QOB_E_INVALID, type, "indent out of range");
        Record record(*d);
        if (record.get() == nullptr) return fail_at(error, error_size, QOB_E_NO_MEMORY, type, "out of memory");
        static const unsigned char kEmpty = 0;
        if ((rc = qob_decode(item == nullptr ? &kEmpty : item, item_len, record.get(), d)) != 0)
            return fail_at(error, error_size, static_cast<uint32_t>(rc), type, plok_strerror(rc));
        std::string text;
        if (!qob::record_to_json(record.get(), *d, text, indent < 0 ? -1 : indent)) {
            if (text.empty()) return fail_at(error, error_size, QOB_E_NO_MEMORY, type, "out of memory");
            if (text == "bad descriptor") return fail_at(error, error_size, QOB_E_BAD_SCHEMA, type, "bad descriptor");
            return fail(error, error_size, QOB_E_BAD_VALUE, text);
        }
        auto *out = static_cast<char *>(std::malloc(text.size() + 1));
        if (out == nullptr) return fail_at(error, error_size, QOB_E_NO_MEMORY, type, "out of memory");
        std::memcpy(out, text.c_str(), text.size() + 1);
        *json = out;
        if (json_len != nullptr) *json_len = text.size();
        return 0;
    } catch (...) {
        return fail(error, error_size, QOB_E_NO_MEMORY, "out of memory");
    }
}

void ixo_records_free(void *buffer) noexcept { std::free(buffer); }

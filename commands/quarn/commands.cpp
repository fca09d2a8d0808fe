/* set, get, list and delete over libquarn. Each binds to the item path
 * itself and works on the empty name, so the tool reaches exactly the path
 * it was given. set does everything that can fail (reading, JSON, encoding)
 * before it binds: a refused document leaves the database untouched. */
#include "commands.h"

#include <cstdio>
#include <cstdlib>

#include "input.h"
#include "ixo/malloc_ptr.h"
#include "plok.h"
#include "quarn.h"
#include "record_json.h"
#include "text_out.h"

namespace quarn_tool {
namespace {

int fail(const std::string &what, int32_t code)
{
    std::fprintf(stderr, "quarn: %s: error 0x%08x: %s\n", what.c_str(), static_cast<uint32_t>(code),
                 plok_strerror(code));
    return 1;
}

int fail(const std::string &what, const std::string &reason)
{
    std::fprintf(stderr, "quarn: %s: %s\n", what.c_str(), reason.c_str());
    return 1;
}

// A binding released on every way out; the unbind result is reported by the
// commands that write.
struct Binding {
    quarn_conn *c = nullptr;
    ~Binding() { _quarn_unbind(c); }
    int32_t unbind()
    {
        int32_t rc = c != nullptr ? _quarn_unbind(c) : 0;
        c = nullptr;
        return rc;
    }
};

using Buffer = ixo::MallocPtr<void>;

// Zeroed storage for one record of a type (calloc: every byte zero, padding
// included, and aligned for any member), whose indirections are freed with it.
class Record {
  public:
    explicit Record(const qob_descriptor &d) : d_(d), storage_(std::calloc(1, d.layout->size + 1)) {}
    ~Record()
    {
        if (storage_) qob_free_indirections(storage_.get(), &d_);
    }
    void *get() { return storage_.get(); }

  private:
    const qob_descriptor &d_;
    Buffer storage_;
};

} // namespace

int set_record(const std::string &path, const qob_descriptor &type, const std::string &file)
{
    std::string json, error;
    if (!read_input(file, json, error)) return fail("set " + path, error);
    Record record(type);
    if (record.get() == nullptr) return fail("set " + path, "out of memory");
    if (!qob::record_from_json(json, type, record.get(), error))
        return fail("set " + path + ": " + (file == "-" ? "standard input" : file), error);
    void *raw = nullptr;
    uint32_t len = 0;
    if (int32_t rc = qob_encode(record.get(), &type, &raw, &len))
        return fail("set " + path + ": encoding " + type.name, rc);
    Buffer encoded(raw);
    Binding b;
    if (int32_t rc = _quarn_bind(&b.c, path.c_str(), QUARN_BIND_CREATE)) return fail("set " + path, rc);
    if (int32_t rc = quarn_item_set(b.c, "", QUARN_KIND_RECORD, encoded.get(), len, 0)) return fail("set " + path, rc);
    if (int32_t rc = b.unbind()) return fail("set " + path, rc);
    return 0;
}

int get_item(const std::string &path, const qob_descriptor *type)
{
    Binding b;
    if (int32_t rc = _quarn_bind(&b.c, path.c_str(), QUARN_BIND_READ_ONLY)) return fail("get " + path, rc);
    void *raw = nullptr;
    uint32_t len = 0, kinds = type != nullptr ? QUARN_KIND_RECORD : QUARN_KIND_ANY;
    if (int32_t rc = quarn_item_get(b.c, "", &kinds, &raw, &len, 0)) return fail("get " + path, rc);
    Buffer item(raw);
    if (type == nullptr) {
        std::fputs(hex_dump(static_cast<const unsigned char *>(item.get()), len).c_str(), stdout);
        return 0;
    }
    Record record(*type);
    if (record.get() == nullptr) return fail("get " + path, "out of memory");
    if (int32_t rc = qob_decode(item.get(), len, record.get(), type))
        return fail("get " + path + ": decoding " + type->name, rc);
    std::string json;
    if (!qob::record_to_json(record.get(), *type, json, 2))
        return fail("get " + path + ": showing " + type->name, json);
    std::printf("%s\n", json.c_str());
    return 0;
}

int list_items(const std::string &prefix)
{
    Binding b;
    if (int32_t rc = _quarn_bind(&b.c, "/", QUARN_BIND_READ_ONLY)) return fail("list " + prefix, rc);
    int32_t rc = quarn_item_list(
        b.c, prefix.c_str() + 1,
        [](const char *path, uint32_t kind, uint32_t len, void *) -> int32_t {
            const char *name = kind == QUARN_KIND_RECORD ? "record" : kind == QUARN_KIND_VALUE ? "value" : "other";
            std::printf("%s\t%s\t%u\n", printable(path).c_str(), name, len);
            return 0;
        },
        nullptr);
    return rc != 0 ? fail("list " + prefix, rc) : 0;
}

int delete_item(const std::string &path)
{
    Binding b;
    if (int32_t rc = _quarn_bind(&b.c, path.c_str(), 0)) return fail("delete " + path, rc);
    if (int32_t rc = quarn_item_delete(b.c, "")) return fail("delete " + path, rc);
    if (int32_t rc = b.unbind()) return fail("delete " + path, rc);
    return 0;
}

} // namespace quarn_tool

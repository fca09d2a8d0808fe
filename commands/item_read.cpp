// Item reads of the commands.
#include "item_read.h"

#include <cstdio>

namespace ixo_commands {

namespace {

constexpr uint32_t kAnyKind = 7;

int32_t get(quarn_conn *conn, const char *path, ItemBuffer &buf, uint32_t &len) noexcept
{
    // quarn_item_get takes the mask by pointer, so each call gets a fresh local.
    uint32_t kinds = kAnyKind;
    void *raw = nullptr;
    len = 0;
    const int32_t rc = quarn_item_get(conn, path, &kinds, &raw, &len, 0);
    // Taken over before rc is examined, so a buffer returned with an error is still owned.
    buf.reset(raw);
    return rc;
}

} // namespace

int32_t read_item(quarn_conn *conn, const char *prefix, const char *name, ItemBuffer &buf, uint32_t &len) noexcept
{
    char path[513] = {};
    // A longer path is cut to 512 characters, and the cut path is read.
    std::snprintf(path, sizeof path, "%s/%s", prefix, name);
    return get(conn, path, buf, len);
}

int32_t read_item(quarn_conn *conn, const char *name, ItemBuffer &buf, uint32_t &len) noexcept
{
    char path[513] = {};
    // Copying through "%s" keeps a percent sign in the name literal.
    std::snprintf(path, sizeof path, "%s", name);
    return get(conn, path, buf, len);
}

} // namespace ixo_commands

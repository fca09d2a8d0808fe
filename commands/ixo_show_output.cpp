// ixo_show_output: shows the anomaly events the detection process published
// under "/oper/ixo/gl/output/": the table of all events, or one event by key
// or by id in one of its views. Reports go to standard output, diagnostics to
// standard error; the exit status is always 0.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decoded_record.h"
#include "event_views.h"
#include "item_read.h"
#include "platform/cext/cext.h"
#include "platform/plok/plok.h"
#include "platform/quarn/quarn.h"
#include "platform/quarn/quarn_presence.h"
#include "schemas/record_descriptors.h"

namespace {

using namespace ixo_commands;

constexpr const char *kOutputPath = "/oper/ixo/gl/output/";
constexpr const char *kPrefix = "events";
constexpr const char *kDisplay = "ixo_exporter_display_events";

enum Mode { kNone = 0, kAllEvents, kByKey, kPaths, kValueList, kValueTable, kFirstEvent };

// An id is read as strtoul does in base 0 and kept as its low 32 bits, which
// name the item as a signed number.
void key_of_id(char (&key)[256], const char *id) noexcept
{
    const auto low = static_cast<uint32_t>(std::strtoul(id, nullptr, 0));
    std::snprintf(key, sizeof key, "eventid_%d", static_cast<int32_t>(low));
}

quarn_conn *bind_output() noexcept
{
    quarn_conn *conn = nullptr;
    int32_t rc = quarn_presence_check();
    if (rc == 0) rc = _quarn_bind(&conn, kOutputPath, 0);
    if (rc != 0) {
        std::fprintf(stderr, "[%s] quarn bind result rc =  : %d[%s]\n", kDisplay, rc, plok_strerror(rc));
        conn = nullptr;
    }
    return conn;
}

// False when there is no item to show. An absent item is the caller's
// no-events line alone; a database that failed is also named on standard
// error, as the no-events line would otherwise hide it.
bool read_events_item(quarn_conn *conn, const char *reader, const char *name, ItemBuffer &buf, uint32_t &len) noexcept
{
    if (!conn) {
        std::fprintf(stderr, "[%s] Invalid input : quarn conn\n", reader);
        return false;
    }
    const int32_t rc = read_item(conn, kPrefix, name, buf, len);
    if (rc != 0 && rc != static_cast<int32_t>(QUARN_E_NOT_FOUND))
        std::fprintf(stderr, "[%s] quarn item get result rc =  : %d[%s]\n", reader, rc, plok_strerror(rc));
    return rc == 0 && buf;
}

void show_all_events(quarn_conn *conn) noexcept
{
    ItemBuffer buf;
    uint32_t len = 0;
    if (!read_events_item(conn, "ixo_exporter_get_events_from_quarn", "all", buf, len)) {
        std::printf("\nThere are no Events found in DB\n");
        return;
    }
    DecodedRecord<ixo_events_short> events(ixo_output_descr_ixo_events_short);
    if (!events.allocated()) return;
    const int32_t rc = events.decode(buf.get(), len);
    buf.reset();
    // No table from an item that did not decode: its count of 0 would say
    // that there are no events.
    if (rc != 0) {
        std::fprintf(stderr, "[%s] Error : qob decode result rc =  : %d [%s]\n", kDisplay, rc, plok_strerror(rc));
        return;
    }
    print_events_table(*events);
}

void show_event(quarn_conn *conn, const char *key, Mode mode) noexcept
{
    ItemBuffer buf;
    uint32_t len = 0;
    if (!read_events_item(conn, "ixo_exporter_get_event_from_quarn", key, buf, len)) {
        std::printf("\nThere are no Events found in IXO DB\n");
        return;
    }
    DecodedRecord<ixo_event_def> event(ixo_output_descr_ixo_event_def);
    if (!event.allocated()) return;
    const int32_t rc = event.decode(buf.get(), len);
    buf.reset();
    if (rc != 0) {
        std::fprintf(stderr, "[%s] Error : qob decode Result rc =  : %d [%s]\n", kDisplay, rc, plok_strerror(rc));
        return;
    }
    const DataView view = mode == kValueTable                         ? DataView::table
                          : mode == kValueList || mode == kFirstEvent ? DataView::list
                                                                      : DataView::none;
    print_event(*event, view);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1) {
        std::fprintf(
            stderr, "%s - %s\n", argv[0],
            " ixo_show_output <option> <eventid>        <option - int> <eventid- string>        where option is "
            "            O        IXO output information");
    }
    Mode mode = kNone;
    char key[256] = {};
    for (int c; (c = _getopt(argc, argv, "ei:d:t:s:l")) != -1;) {
        switch (c) {
        case 'e': mode = kAllEvents; break;
        case 's':
            mode = kByKey;
            strcpy_s(key, sizeof key, optarg); // a key that does not fit leaves it empty
            break;
        case 'i':
            mode = kPaths;
            key_of_id(key, optarg);
            break;
        case 'd':
            mode = kValueList;
            key_of_id(key, optarg);
            break;
        case 't':
            mode = kValueTable;
            key_of_id(key, optarg);
            break;
        case 'l':
            mode = kFirstEvent;
            std::snprintf(key, sizeof key, "eventid_0");
            break;
        default: mode = kNone; break;
        }
    }
    if (mode == kNone) {
        std::printf("\nNo Entry Found In DB\n");
        return 0;
    }
    // The command never unbinds: the process ends right after.
    quarn_conn *conn = bind_output();
    if (mode == kAllEvents)
        show_all_events(conn);
    else
        show_event(conn, key, mode);
    return 0;
}

// The statistics display's reports. Each reads one item, decodes it into a
// zeroed record and prints it. An item that does not decode prints no
// figures: zeros would read as a service that did nothing. The formats are
// the operators' contract and are kept exactly, including the locale
// grouping flag (no locale is set, so no separators); names from the records
// are printed escaped.
#include "stats_reports.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "decoded_record.h"
#include "display/safe_text.h"
#include "failure_line.h"
#include "item_read.h"
#include "platform/plok/plok.h"
#include "schemas/ixo_oper_records.h"
#include "schemas/record_descriptors.h"

namespace ixo_commands {

namespace {

using ixo_display::SafeText;

// A decimal megabyte, not 2^20. It is both the divisor of the memory figures and the threshold for
// showing the first memory line, so the two agree on what counts as a whole megabyte.
constexpr uint32_t kMega = 1000000;

// The value comes from a decoded record and can be any 32-bit number. Values outside 0 to 5 give
// "UNKNOWN", so the result is never null and can go straight to %s.
const char *tuner_state_name(uint32_t state) noexcept
{
    switch (state) {
    case 0: return "TUNER_NOT_STARTED";
    case 1: return "TUNER_MONITORING";
    case 2: return "TUNER_DEFAULT_SUBS";
    case 3: return "TUNER_STABLE";
    case 4: return "TUNER_CADENCE_CHNG";
    case 5: return "TUNER_CADENCE_CHNG_USER_PATHS";
    default: return "UNKNOWN";
    }
}

// Takes a signed state because print_tuner compares the two detector states as signed numbers
// before naming one. A negative value falls to "UNKNOWN".
const char *service_state_name(int32_t state) noexcept
{
    switch (state) {
    case 0: return "NOTSTARTED";
    case 1: return "STOPPED";
    case 2: return "RUNNING";
    case 3: return "BOOTSTRAPPING";
    default: return "UNKNOWN";
    }
}

// Any nonzero state reads as OK, not just 1.
const char *health(uint8_t state) noexcept { return state ? "OK" : "NOK"; }

// Passing a null pointer to %s is undefined behaviour, so a missing text is replaced here before
// it reaches printf.
const char *or_null(const char *text) noexcept { return text ? text : "(null)"; }

// ctime's text (with its newline) of a count of seconds, or the text for none.
const char *seconds_text(uint64_t seconds, char (&buf)[64]) noexcept
{
    // Each result of this function ends in a newline, this literal included, because the callers'
    // formats put the next label directly after %s. The literal is returned without touching buf.
    if (seconds == 0) return "Not available(No messages received)\n";
    const time_t t = static_cast<time_t>(seconds);
    // ctime_r gives null when the year cannot be represented, and the raw count is printed
    // instead. The buffer is taken by reference to an array so that sizeof is 64 and not a
    // pointer's size. The longest fallback is 20 digits plus 23 characters and the terminator, 44
    // bytes, which fits.
    if (!ctime_r(&t, buf)) std::snprintf(buf, sizeof buf, "%" PRIu64 " (beyond the calendar)\n", seconds);
    return buf;
}

// The %2i conversions expect an int, and printf's variable arguments are not converted to match
// the format, so each percentage is cast on its way in.
int pct(uint32_t v) noexcept { return static_cast<int>(v); }

void print_tuner(const tuner_statistics &t, const detector_statistics &d) noexcept
{
    // A tuner that has not started shows only its state and the hint. The return also skips the
    // Internal Stats line below, so neither zeroed usage figures nor detector states are shown.
    if (t.TunerState == 0) {
        std::printf("\n\nTuner Stats:\n\tTuner State                   : %s\n*(check ixo / telemetry configuration)",
                    tuner_state_name(0));
        return;
    }
    // Whole seconds, split below into hours, minutes and seconds. For example 3725 gives 3725 /
    // 3600 = 1, 3725 % 3600 / 60 = 2 and 3725 % 60 = 5, shown as [1:02:05]. Hours are not wrapped
    // into days.
    const uint64_t s = t.TimeInCurrState;
    // The arguments follow the format strictly by position. A row added to or moved in the text
    // needs the same change in the argument list, with a cast to the type its conversion expects.
    std::printf("\n\nTuner Stats:\n\tTuner State                   : %s [%d:%02d:%02d]"
                "\n\tSystem CPU State              : %s\n\tSystem CPU Usage (%%)          : [%2i,%2i,%2i,%2i]"
                "\n\tSystem MEM State              : %s\n\tSystem MEM Usage (%%)          : [%2i,%2i,%2i,%2i]"
                "\n\tIXO CPU State                 : %s\n\tIXO CPU Usage (%%)             : [%2i,%2i,%2i,%2i]"
                "\n\tIXO MEM soft limit (MBytes)   : [%2u]"
                "\n\tIXO MEM State                 : %s\n\tIXO MEM Usage (%%)             : [%2i,%2i,%2i,%2i]"
                "\n\tImplicit SUB State            : %s\n\tImplicit SUB Total            : [%2lu]"
                "\n\tImplicit SUB Missed (%%)       : [%2i,%2i,%2i,%2i]"
                "\n\tExplicit SUB State            : %s\n\tExplicit SUB Total            : [%2lu]"
                "\n\tExplicit SUB Missed (%%)       : [%2i,%2i,%2i,%2i]"
                "\n\tQuarn Path count              : [%2u]\n\tItem count                    : [%2u]",
                tuner_state_name(t.TunerState), static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60),
                static_cast<int>(s % 60), health(t.SysCpuState), pct(t.SysCpuStae[0]), pct(t.SysCpuStae[1]),
                pct(t.SysCpuStae[2]), pct(t.SysCpuStae[3]), health(t.SysMemState), pct(t.SysMemData[0]),
                pct(t.SysMemData[1]), pct(t.SysMemData[2]), pct(t.SysMemData[3]), health(t.ProcCpuState),
                pct(t.ProcCpuStae[0]), pct(t.ProcCpuStae[1]), pct(t.ProcCpuStae[2]), pct(t.ProcCpuStae[3]),
                t.ProcSoftLimit, health(t.ProcMemState), pct(t.ProcMemData[0]), pct(t.ProcMemData[1]),
                pct(t.ProcMemData[2]), pct(t.ProcMemData[3]), health(t.DefaultPathCollectionStatus),
                static_cast<unsigned long>(t.DefaultPathCollectionTotal), pct(t.DefaultPathCollectionMissedData[0]),
                pct(t.DefaultPathCollectionMissedData[1]), pct(t.DefaultPathCollectionMissedData[2]),
                pct(t.DefaultPathCollectionMissedData[3]), health(t.UserPathCollectionStatus),
                static_cast<unsigned long>(t.UserPathCollectionTotal), pct(t.UserPathCollectionMissedData[0]),
                pct(t.UserPathCollectionMissedData[1]), pct(t.UserPathCollectionMissedData[2]),
                pct(t.UserPathCollectionMissedData[3]), static_cast<uint32_t>(t.QuarnPathCount),
                static_cast<uint32_t>(t.ItemCount));
    // The states are compared as signed numbers and the larger one gives the name, while both raw
    // values follow in hexadecimal. States 2 and 1 print [RUNNING,2,1]. States -1 and 1 print
    // [STOPPED,ffffffff,1], since -1 is the smaller.
    const auto a = static_cast<int32_t>(d.DetectorState[0]);
    const auto b = static_cast<int32_t>(d.DetectorState[1]);
    std::printf("\n\nInternal Stats:\n\tServiceStatus                  : [%s,%x,%x]", service_state_name(a > b ? a : b),
                static_cast<unsigned>(a), static_cast<unsigned>(b));
}

// Reads the item and decodes it into record; false when there is nothing to
// show. An absent item is left to the report's own text; a read or a decode
// that failed is also named on standard error.
template <typename Record> bool read_record(quarn_conn *conn, const char *name, DecodedRecord<Record> &record) noexcept
{
    ItemBuffer buf;
    uint32_t len = 0;
    int32_t rc = read_item(conn, name, buf, len);
    // This test comes before the failure line so that an absent item stays quiet. A successful
    // read that yields no buffer is treated the same way, which also keeps a null buffer away from
    // decode.
    if (rc == static_cast<int32_t>(QUARN_E_NOT_FOUND) || (rc == 0 && !buf)) return false;
    // Decoding reuses rc, so one check and one failure line below cover both steps. After a failed
    // read, decode is skipped and the read's own code is reported.
    if (rc == 0) rc = record.decode(buf.get(), len);
    if (rc != 0) print_failure(kStatsCommand, name, rc);
    return rc == 0;
}

// Missed groups show the identifier without padding.
void print_paths(const ixo_sensor_groups &group, bool padded) noexcept
{
    // The array pointer is tested along with the count, so a record with a count but no array
    // prints no paths.
    for (uint32_t i = 0; group.SensorPaths && i < group.SensorPaths_count; ++i) {
        const ixo_sensor_paths &p = group.SensorPaths[i];
        const auto id = static_cast<unsigned long>(p.SubscriptionId);
        // The identifier is printed in hexadecimal: 26 appears as 1a, right-aligned in nine
        // columns when padded.
        if (padded)
            std::printf("\n\t[%9lx,", id);
        else
            std::printf("\n\t[%lx,", id);
        // Integer division drops the remainder: a cadence of 1500 prints as 1, and one below 1000
        // prints as 0.
        std::printf("%4d,", static_cast<int>(p.Cadence / 1000));
        std::printf(" %c]", p.IsImplicitlyAdded ? 'I' : 'E');
        // The SafeText temporary lives until the end of the full expression, so its text is still
        // valid while printf reads it. Keeping the pointer from get() for a later statement would
        // leave it dangling.
        std::printf(" %s", or_null(SafeText(p.SensorPath).get()));
    }
}

} // namespace

void report_statistics(quarn_conn *conn) noexcept
{
    DecodedRecord<ixo_statistics> stats(ixo_oper_descr_ixo_statistics);
    // Without memory for the record the report ends silently, before the item is read. The record
    // must not be read into or dereferenced before this check.
    if (!stats.allocated()) return;
    // Decoded before the heading, so that an item that does not decode shows
    // the no-data text instead of a report.
    if (!read_record(conn, "stats", stats)) {
        std::printf("\nNo/Invalid  data\n");
        std::printf("\n");
        return;
    }
    std::printf("\n-----------------------------------------");
    std::printf("\n      IXO STATISTICS \n");
    const ixo_statistics &s = *stats;
    // One buffer serves both timestamps because each printf has finished with the text before the
    // next seconds_text call overwrites it. Putting both calls in a single printf would make them
    // share the same text.
    char when[64];
    std::printf("\nIXO General Stats \nInput Stats:\n\tLast Telemetry message Timestamp  : %s"
                "\tTotal received messages           : %d\n\tTotal send messages               : %d"
                "\n\tCollect Error                     : %d\n\tDecode Error                      : %d"
                "\n\tBytes Received                    : %'lu\n\tBytes Sent                        : %'lu",
                seconds_text(s.LastTelemetryMessageTimestamp, when), static_cast<int>(s.InputStats.TotalInputMessages),
                static_cast<int>(s.InputStats.TotalOutputMessages),
                static_cast<int>(s.InputStats.TotalCollectionErrors), static_cast<int>(s.InputStats.TotalDecodeErrors),
                static_cast<unsigned long>(s.InputStats.TotalBytesReceived),
                static_cast<unsigned long>(s.InputStats.TotalBytesSent));
    std::printf("\n\nOutput Stats:\n\tLast Selector Output Timestamp    : %s\tTotal Output Message              : %d"
                "\n\tTotal event notifications         : %d\n\tCurrent pending events            : %d"
                "\n\tTotal Mdt Reads                   : %d\n\tTotal Edt Writes                  : %d",
                seconds_text(s.LastSelectorOutputTimestamp, when), static_cast<int>(s.OutputStats.TotalOutputMessages),
                static_cast<int>(s.OutputStats.TotalNotify),
                static_cast<int>(s.OutputStats.TotalPendingSelectorMessages),
                static_cast<int>(s.OutputStats.TotalMdtReads), static_cast<int>(s.OutputStats.TotalEdtEvents));
    const memory_statistics &m = s.MemoryStats;
    // Rounds down, so 1999999 bytes show as 1. The largest 32-bit count gives 4294, so the cast to
    // int cannot overflow.
    const auto mb = [](uint32_t bytes) { return static_cast<int>(bytes / kMega); };
    // The PI line is left out when its current figure would round down to 0, as with 999999 bytes,
    // even if its peak was higher. The total is printed either way.
    if (m.CurrentMemoryPy >= kMega)
        std::printf("\n\nMemory Stats (in MBytes):\n\tPI Memory     : Cur/Peak = %'d/%'d\n\tTotal Memory  : Cur/Peak = "
                    "%'d/%'d",
                    mb(m.CurrentMemoryPy), mb(m.PeakMemoryPy), mb(m.CurrentMemoryTotal), mb(m.PeakMemoryTotal));
    else
        std::printf("\n\nMemory Stats (in MBytes):\n\tTotal Memory  : Cur/Peak = %'d/%'d", mb(m.CurrentMemoryTotal),
                    mb(m.PeakMemoryTotal));
    // Both ways out of print_tuner leave the line open, and the newline after this call closes it.
    print_tuner(s.TunerStats, s.DetectorStats);
    std::printf("\n");
}

void report_subscription_summary(quarn_conn *conn) noexcept
{
    DecodedRecord<ixo_subscription_info> info(ixo_oper_descr_ixo_subscription_info);
    if (!info.allocated()) return;
    // Unlike report_statistics, this prints nothing on standard output when there is no record to
    // show.
    if (!read_record(conn, "subscription_info", info)) return;
    std::printf("\n-----------------------------------------\n");
    std::printf("\n      IXO SUBSCRIPTION \n");
    std::printf("\nNo of configured groups = %d\n", static_cast<int>(info->SensorGroups_count));
    std::printf("Group Name\t\t\tSensor path\t\tMissed collection");
    for (uint32_t i = 0; info->SensorGroups && i < info->SensorGroups_count; ++i) {
        const ixo_sensor_groups &g = info->SensorGroups[i];
        std::printf("\n%-25s %15d %20d", or_null(SafeText(g.SensorGroupName).get()),
                    static_cast<int>(g.SensorPaths_count), static_cast<int>(info->MissedCollections_count));
    }
    std::printf("\n");
}

void report_subscription_details(quarn_conn *conn) noexcept
{
    DecodedRecord<ixo_subscription_info> info(ixo_oper_descr_ixo_subscription_info);
    if (!info.allocated()) return;
    // Reads the same item as the summary, and is done before the heading so that a failed read
    // leaves no empty report.
    if (!read_record(conn, "subscription_info", info)) return;
    std::printf("\nIXO SUBSCRIPTION  Details\n");
    std::printf("[Subscription ID, Cadence(in seconds), (E)xplicit/(I)mplicit] Sensor Path\n");
    std::printf("*Subscription ID = 0: Not enough system resources to subscribe\n");
    std::printf("\nActive Groups : %d", static_cast<int>(info->SensorGroups_count));
    for (uint32_t i = 0; info->SensorGroups && i < info->SensorGroups_count; ++i) {
        const ixo_sensor_groups &g = info->SensorGroups[i];
        std::printf("\n\n    Group: %-25s", or_null(SafeText(g.SensorGroupName).get()));
        std::printf("\n    -----------------------------------------");
        print_paths(g, true);
    }
    std::printf("\n\nMissed groups = %d", static_cast<int>(info->MissedCollections_count));
    // Missed groups have the same record type as active ones, so print_paths serves both lists.
    // The count above is printed even when this array is null and the loop does not run.
    for (uint32_t i = 0; info->MissedCollections && i < info->MissedCollections_count; ++i) {
        const ixo_sensor_groups &g = info->MissedCollections[i];
        std::printf("\n\n    Group: \t %-25s", or_null(SafeText(g.SensorGroupName).get()));
        std::printf("\n    ---------------------------------------------");
        print_paths(g, false);
    }
    std::printf("\n");
}

} // namespace ixo_commands

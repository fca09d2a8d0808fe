// ixo_show_stats: shows the detection service's statistics and its telemetry
// subscriptions, kept under "/oper/ixo/gl/". One or two words choose the
// report; anything else shows nothing. The absence of the library, of the
// database or of an item is silent; a database that fails, or an item that
// does not decode, is named on standard error. The exit status is always 0.
#include <cstring>

#include "failure_line.h"
#include "platform/plok/plok.h"
#include "platform/quarn/quarn.h"
#include "platform/quarn/quarn_presence.h"
#include "stats_reports.h"

namespace {

using Report = void (*)(quarn_conn *) noexcept;

Report choose_report(int words, char **word) noexcept
{
    if (std::strcmp(word[0], "statistics") == 0) return ixo_commands::report_statistics;
    if (words == 1)
        return std::strcmp(word[0], "subscription") == 0 ? ixo_commands::report_subscription_summary : nullptr;
    return std::strcmp(word[1], "details") == 0 ? ixo_commands::report_subscription_details : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const int words = argc - 1;
    if (words < 1 || words > 2) return 0;
    if (quarn_presence_check() != 0) return 0;
    quarn_conn *conn = nullptr;
    if (const int32_t rc = _quarn_bind(&conn, "/oper/ixo/gl/", 2); rc != 0) {
        if (rc != static_cast<int32_t>(QUARN_E_NO_DATABASE))
            ixo_commands::print_failure(ixo_commands::kStatsCommand, "bind /oper/ixo/gl/", rc);
        if (conn) _quarn_unbind(conn);
        return 0;
    }
    if (Report report = choose_report(words, argv + 1)) report(conn);
    if (quarn_presence_check() == 0) _quarn_unbind(conn);
    return 0;
}

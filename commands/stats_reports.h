// The reports of the statistics display: the service's statistics, and its
// telemetry subscriptions as a summary or in detail.
#ifndef IXO_COMMANDS_STATS_REPORTS_H
#define IXO_COMMANDS_STATS_REPORTS_H

#include "platform/quarn/quarn.h"

namespace ixo_commands {

// The name the command's failure lines begin with.
constexpr const char *kStatsCommand = "ixo_show_stats";

void report_statistics(quarn_conn *conn) noexcept;
void report_subscription_summary(quarn_conn *conn) noexcept;
void report_subscription_details(quarn_conn *conn) noexcept;

} // namespace ixo_commands

#endif

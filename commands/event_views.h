// What the event display prints: the table of all events and the views of
// one event (its sensor paths alone, or with each path's data points as a
// value list or a table).
#ifndef IXO_COMMANDS_EVENT_VIEWS_H
#define IXO_COMMANDS_EVENT_VIEWS_H

#include "schemas/ixo_output_records.h"

namespace ixo_commands {

enum class DataView { none, list, table };

void print_events_table(const ixo_events_short &events) noexcept;
void print_event(const ixo_event_def &event, DataView view) noexcept;

} // namespace ixo_commands

#endif

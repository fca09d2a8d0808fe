// The event display's table and views. The formats are the operators'
// contract: column widths, the 36-character description cut and the value
// list wrapping at 56 printed characters are kept exactly. Every text of a
// record is printed escaped (SafeText); the description cut and the wrapping
// count what is printed, so an escaped text keeps the table's columns.
#include "event_views.h"

#include <cinttypes>
#include <cstdio>

#include "display/safe_text.h"
#include "platform/cext/cext.h"
#include "platform/cext/time_text.h"

namespace ixo_commands {

namespace {

using cext::kTimeTextSize;
using cext::time_text;
using ixo_display::SafeText;

// Unlike kTableRule, this rule carries no newline, so each print adds its own. The rows between
// the rules are 81 characters wide: 1 + 10 + 2 + 29 + 1 + 37 + 1.
constexpr const char *kWideRule = "|-------------------------------------------------------------------------------|";
constexpr const char *kTableRule = "|----------------------------------------------------------------|\n";
constexpr const char *kIndent = "        ";
// The description column is 37 wide, so even a full 36-character cut keeps one blank at its left.
constexpr size_t kDescriptionCut = 36;
constexpr int kWrapAt = 56;

const char *or_na(const char *text) noexcept { return text ? text : "N.A"; }

// The text of a value that is a string, or null when the value is a number
// or has no value at all.
const char *string_value(const counter_val_type &v) noexcept
{
    // A string type with a null pointer becomes "N.A" here, so a null result means the type holds
    // no string.
    if (v.value_type == 5) return or_na(v.value.stringdata.val_str);
    // Both prefix arms are a val_string in the same place.
    if (v.value_type == 19) return or_na(v.value.ip_prefix.prefix.ipv4_prefix.val_str);
    return nullptr;
}

enum class Kind { u32, i32, u64, i64, text, none };

// Maps a value type to the way it is printed. The text types must be the ones string_value
// handles, since both printers pass its result straight on as a string. A type not listed, 0
// included, becomes none and prints as blank.
Kind kind_of(uint32_t value_type) noexcept
{
    switch (value_type) {
    case 1:
    case 6:
    case 7:
    case 10:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: return Kind::u32;
    case 2: return Kind::i32;
    case 3:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13: return Kind::u64;
    case 4: return Kind::i64;
    case 5:
    case 19: return Kind::text;
    default: return Kind::none;
    }
}

// Every 32-bit and every 64-bit arm lies at the start of the union.
void print_value_cell(const counter_val_type &v) noexcept
{
    // Finishes the row that print_data_table began with the timestamp, so each arm supplies the
    // separator, a 30-character cell and the newline.
    switch (kind_of(v.value_type)) {
    case Kind::u32: std::printf(" | %30u |\n", v.value.val_u32); break;
    case Kind::i32: std::printf(" | %30d |\n", v.value.val_i32); break;
    case Kind::u64: std::printf(" | %30" PRIu64 " |\n", v.value.val_u64); break;
    case Kind::i64: std::printf(" | %30" PRId64 " |\n", v.value.val_i64); break;
    // The SafeText temporary lives until the end of the whole printf statement, which is as long
    // as the pointer from get() is used.
    case Kind::text: std::printf(" | %30s |\n", SafeText(string_value(v)).get()); break;
    // A cell without a value starts with " : " instead of " | ", which is the same width, so the
    // columns still line up.
    case Kind::none: std::printf(" : %30s |\n", " "); break;
    }
}

// Returns what printf returns: the characters written, separator included, or a negative number on
// failure. print_data_list adds these up to decide where to wrap.
int print_list_item(const counter_val_type &v) noexcept
{
    switch (kind_of(v.value_type)) {
    case Kind::u32: return std::printf("%u, ", v.value.val_u32);
    case Kind::i32: return std::printf("%d, ", v.value.val_i32);
    case Kind::u64: return std::printf("%" PRIu64 ", ", v.value.val_u64);
    case Kind::i64: return std::printf("%" PRId64 ", ", v.value.val_i64);
    case Kind::text: return std::printf("%s, ", SafeText(string_value(v)).get());
    case Kind::none: return std::printf(" , ");
    }
    // Each enumerator returns above; this covers control leaving the switch without a match.
    return 0;
}

void print_data_table(const data_def *points, uint32_t count) noexcept
{
    char when[kTimeTextSize];
    // The first rule goes out without kIndent because print_change has already printed it; the
    // later lines add their own.
    std::printf("%s", kTableRule);
    std::printf("%s| %29s | %30s |\n", kIndent, "Timestamp", "Value");
    std::printf("%s%s", kIndent, kTableRule);
    for (uint32_t i = 0; i < count; ++i) {
        std::printf("%s| %29s", kIndent, time_text(static_cast<int64_t>(points[i].timestamp), when));
        print_value_cell(points[i].value);
    }
    std::printf("%s%s", kIndent, kTableRule);
}

// count must be at least 1, because the last point is read at count - 1. print_change returns
// before the call when there are no points.
void print_data_list(const data_def *points, uint32_t count) noexcept
{
    std::printf("Value : [ ");
    int printed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int n = print_list_item(points[i].value);
        // A failed printf returns a negative number, which must not shorten the running width.
        printed += n > 0 ? n : 0;
        // The test follows the item, so a line can run past 56 but no item is split. With "12345,
        // " at 7 characters each, the eighth item reaches 56 and breaks the line. The ten blanks
        // after kIndent match the width of "Value : [ ", so continued values line up under the
        // first.
        if (printed >= kWrapAt) {
            std::printf("\n%s          ", kIndent);
            printed = 0;
        }
    }
    std::printf("]\n");
    char when[kTimeTextSize];
    // First and last go by position in the array; the points are neither sorted nor compared by
    // time.
    const data_def &first = points[0], &last = points[count - 1];
    // Both lines share the buffer when, so each timestamp must be printed before the next one is
    // formatted.
    std::printf("%sFirst Timestamp : %s [%" PRIu64 "]\n", kIndent,
                time_text(static_cast<int64_t>(first.timestamp), when), first.timestamp);
    std::printf("%sLast Timestamp  : %s [%" PRIu64 "]\n", kIndent,
                time_text(static_cast<int64_t>(last.timestamp), when), last.timestamp);
    std::printf("\n");
}

void print_change(const change_list_def &change, DataView view) noexcept
{
    std::printf("    Sensor Path      : %s\n", or_na(SafeText(change.sensor_path).get()));
    std::printf("    Sensor Path Tags : %s\n", or_na(SafeText(change.sensor_path_tags).get()));
    std::printf("    Message          : %s\n", or_na(SafeText(change.sensor_path_message).get()));
    // The none view ends here, so below this point the view is either table or list.
    if (view == DataView::none) return;
    std::printf("        Number of entries in list: %d\n", static_cast<int>(change.data_count));
    // Leaves before the indent is printed, and keeps an empty or null array away from
    // print_data_list.
    if (change.data_count == 0 || !change.data) return;
    // Indents the first line of either view; both start printing without an indent of their own.
    std::printf("%s", kIndent);
    if (view == DataView::table)
        print_data_table(change.data, change.data_count);
    else
        print_data_list(change.data, change.data_count);
}

} // namespace

void print_events_table(const ixo_events_short &events) noexcept
{
    std::printf("\n%s", kWideRule);
    std::printf("\n| Number of Events : %6d                                                     |",
                static_cast<int>(events.ixo_event_count));
    std::printf("\n%s", kWideRule);
    // The header's 28-wide timestamp plus a blank fills the same 29 columns as the rows'
    // timestamp, and the padded description fills their 37.
    std::printf("\n|%10s |%28s |%s                         |\n", "Event id", "Timestamp", " Description");
    std::printf("%s\n", kWideRule);
    // A null array gives a table with no rows, whatever the count above says.
    for (uint32_t i = 0; events.ixo_event && i < events.ixo_event_count; ++i) {
        const ixo_event_short_def &e = events.ixo_event[i];
        char when[kTimeTextSize];
        char description[kDescriptionCut + 1] = {};
        if (e.change_description) {
            // Cut at kDescriptionCut printed bytes, never inside an escape.
            cext_escape_controls(description, sizeof description, e.change_description);
        } else {
            strcpy_s(description, sizeof description, "N.A");
        }
        // The id is printed as a signed number, the same form ixo_show_output uses when it builds
        // an "eventid_" key.
        std::printf("|%10d |%29s|%37s|\n", static_cast<int>(e.eventid),
                    time_text(static_cast<int64_t>(e.timestamp), when), description);
    }
    std::printf("%s\n", kWideRule);
}

void print_event(const ixo_event_def &event, DataView view) noexcept
{
    char when[kTimeTextSize];
    std::printf(" Event Id             : %d\n", static_cast<int>(event.EventId));
    std::printf(" Timestamp            : %s\n", time_text(static_cast<int64_t>(event.timestamp), when));
    std::printf(" Description          : %s\n", or_na(SafeText(event.change_description).get()));
    std::printf(" Number of Sensor paths : %d\n", static_cast<int>(event.change_list_count));
    // The count line above shows the record's own number; a null list prints no paths even when
    // that number is not 0.
    for (uint32_t i = 0; event.change_list && i < event.change_list_count; ++i)
        print_change(event.change_list[i], view);
}

} // namespace ixo_commands

/* The compiled-in descriptors of the detection output schema (version 2.0):
 * offset lists from the structs of ixo_output_records.h, texts from
 * ixo_output_texts.h, compact texts derived at compile time. Every used type
 * has a sub-type entry, in ascending type number. */
#include "descriptor_layout.h"
#include "ixo_output_records.h"
#include "ixo_output_texts.h"
#include "record_descriptors.h"

namespace {

constexpr const char kLibrary[] = "libixo_output_qob_descr.dll";

constexpr uint64_t val_string_offsets[] = {offsetof(val_string, val_str)};
// A union gets two offsets, one for the selector and one for the union as a whole. Its arms share
// one address, so they need no entries of their own.
constexpr uint64_t val_prefix_offsets[] = {offsetof(val_prefix, prefix_type), offsetof(val_prefix, prefix)};
constexpr uint64_t counter_val_type_offsets[] = {offsetof(counter_val_type, value_type),
                                                 offsetof(counter_val_type, value)};
// With 8-byte pointers, counter_val_type is a 4-byte selector, 4 bytes of padding and a 16-byte
// union (val_prefix is the largest arm), so timestamp lands at 24.
constexpr uint64_t data_def_offsets[] = {offsetof(data_def, value), offsetof(data_def, timestamp)};
// Offsets are listed per struct member, not per text field: the four fields of $5 give five
// entries, because the array data has both a count and a pointer.
constexpr uint64_t change_list_def_offsets[] = {offsetof(change_list_def, sensor_path),
                                                offsetof(change_list_def, sensor_path_tags),
                                                offsetof(change_list_def, sensor_path_message),
                                                offsetof(change_list_def, data_count), offsetof(change_list_def, data)};
constexpr uint64_t ixo_event_def_offsets[] = {
    offsetof(ixo_event_def, EventId), offsetof(ixo_event_def, change_description), offsetof(ixo_event_def, timestamp),
    offsetof(ixo_event_def, change_list_count), offsetof(ixo_event_def, change_list)};
constexpr uint64_t ixo_events_offsets[] = {offsetof(ixo_events, ixo_event_count), offsetof(ixo_events, ixo_event)};
constexpr uint64_t ixo_event_short_def_offsets[] = {offsetof(ixo_event_short_def, eventid),
                                                    offsetof(ixo_event_short_def, change_description),
                                                    offsetof(ixo_event_short_def, timestamp)};
constexpr uint64_t ixo_events_short_offsets[] = {offsetof(ixo_events_short, ixo_event_count),
                                                 offsetof(ixo_events_short, ixo_event)};

/* Sub-type entries 1 to 6 in order; each type uses a prefix of this list. */
constexpr qob_layout_sub kSubs[] = {IXO_LAYOUT_SUB(1, val_string),       IXO_LAYOUT_SUB(2, val_prefix),
                                    IXO_LAYOUT_SUB(3, counter_val_type), IXO_LAYOUT_SUB(4, data_def),
                                    IXO_LAYOUT_SUB(5, change_list_def),  IXO_LAYOUT_SUB(6, ixo_event_def)};
// Type 8 uses none of types 1 to 6, so it cannot be a prefix of kSubs and has its own list.
constexpr qob_layout_sub kShortSubs[] = {IXO_LAYOUT_SUB(8, ixo_event_short_def)};

constexpr qob_layout val_string_layout = IXO_LAYOUT(val_string, nullptr, 0);
// The count covers types used directly or through others, not the type itself. data_def is $4 and
// names just $3, but $3 needs $1 and $2, hence 3. It must agree with the definitions that follow
// the type's own in its text macro.
constexpr qob_layout data_def_layout = IXO_LAYOUT(data_def, kSubs, 3);
constexpr qob_layout change_list_def_layout = IXO_LAYOUT(change_list_def, kSubs, 4);
constexpr qob_layout ixo_event_def_layout = IXO_LAYOUT(ixo_event_def, kSubs, 5);
constexpr qob_layout ixo_events_layout = IXO_LAYOUT(ixo_events, kSubs, 6);
constexpr qob_layout ixo_event_short_def_layout = IXO_LAYOUT(ixo_event_short_def, nullptr, 0);
constexpr qob_layout ixo_events_short_layout = IXO_LAYOUT(ixo_events_short, kShortSubs, 1);

// These stay at namespace scope because the descriptors below refer to their text members for the
// whole run of the program.
constexpr auto val_string_compact = qob::compact_of(IXO_OUTPUT_TEXT_val_string);
constexpr auto data_def_compact = qob::compact_of(IXO_OUTPUT_TEXT_data_def);
constexpr auto change_list_def_compact = qob::compact_of(IXO_OUTPUT_TEXT_change_list_def);
constexpr auto ixo_event_def_compact = qob::compact_of(IXO_OUTPUT_TEXT_ixo_event_def);
constexpr auto ixo_events_compact = qob::compact_of(IXO_OUTPUT_TEXT_ixo_events);
constexpr auto ixo_event_short_def_compact = qob::compact_of(IXO_OUTPUT_TEXT_ixo_event_short_def);
constexpr auto ixo_events_short_compact = qob::compact_of(IXO_OUTPUT_TEXT_ixo_events_short);

} // namespace

#define IXO_OUTPUT_DESCRIPTOR(T)                                                                                       \
    const qob_descriptor ixo_output_descr_##T = {1,        #T,          IXO_OUTPUT_MAJOR,    IXO_OUTPUT_MINOR,         \
                                                 kLibrary, &T##_layout, IXO_OUTPUT_TEXT_##T, T##_compact.text}

// val_prefix and counter_val_type have no descriptor of their own and appear just as sub-type
// entries.
IXO_OUTPUT_DESCRIPTOR(val_string);
IXO_OUTPUT_DESCRIPTOR(data_def);
IXO_OUTPUT_DESCRIPTOR(change_list_def);
IXO_OUTPUT_DESCRIPTOR(ixo_event_def);
IXO_OUTPUT_DESCRIPTOR(ixo_events);
IXO_OUTPUT_DESCRIPTOR(ixo_event_short_def);
IXO_OUTPUT_DESCRIPTOR(ixo_events_short);

/* libixo_output_qob_descr: the detection output schema library, "ixo_output".
 * Data and lookups only: the seven type names, for each its named text and
 * version 2.0, and the annotation tables behind the eight fetch functions.
 * The texts are those of the compiled-in descriptors (ixo_output_texts.h). */
#include "ixo_output_texts.h"
#include "schema_library.h"

SCHEMA_EXPORT const char *const qob_filename = "ixo_output";
SCHEMA_EXPORT const char *const qob_ixo_output_qobs[] = {"val_string",      "data_def",   "change_list_def",
                                                         "ixo_event_def",   "ixo_events", "ixo_event_short_def",
                                                         "ixo_events_short"};
SCHEMA_EXPORT const uint32_t qob_ixo_output_qob_count = std::size(qob_ixo_output_qobs);

// The minor versions are 0 and zero-initialised, as the codec expects them.
static_assert(IXO_OUTPUT_MINOR == 0);
#define OUTPUT_TYPE(T)                                                                                                 \
    SCHEMA_EXPORT const char *const qob_bytecode_##T = IXO_OUTPUT_TEXT_##T;                                            \
    SCHEMA_EXPORT const uint32_t qob_major_version_##T = IXO_OUTPUT_MAJOR;                                             \
    extern "C" {                                                                                                       \
    IXO_API uint32_t qob_minor_version_##T;                                                                            \
    }

OUTPUT_TYPE(val_string)
OUTPUT_TYPE(data_def)
OUTPUT_TYPE(change_list_def)
OUTPUT_TYPE(ixo_event_def)
OUTPUT_TYPE(ixo_events)
OUTPUT_TYPE(ixo_event_short_def)
OUTPUT_TYPE(ixo_events_short)

namespace {

constexpr qob_annotation kEventDef[] = {SCHEMA_ANNOTATION("EventId", "Event id used as key")};
constexpr qob_annotation kEventShortDef[] = {SCHEMA_ANNOTATION("eventid", "Event id used as key")};
constexpr qob_annotation kIpVersion[] = {SCHEMA_ANNOTATION("%ids%", "0:UNKNOWN;1:IPV4;2:IPV6;")};
/* The sub-type names by type number; each type's table is a prefix of it. */
constexpr qob_annotation kSubtypes[] = {
    SCHEMA_ANNOTATION("1", "val_string"),       SCHEMA_ANNOTATION("2", "val_prefix"),
    SCHEMA_ANNOTATION("3", "counter_val_type"), SCHEMA_ANNOTATION("4", "data_def"),
    SCHEMA_ANNOTATION("5", "change_list_def"),  SCHEMA_ANNOTATION("6", "ixo_event_def")};
constexpr qob_annotation kShortSubtypes[] = {SCHEMA_ANNOTATION("8", "ixo_event_short_def")};

} // namespace

SCHEMA_FETCH(qob_fetch_ixo_event_def_2_0, kEventDef, 1)
SCHEMA_FETCH(qob_fetch_ixo_event_short_def_2_0, kEventShortDef, 1)
SCHEMA_FETCH(qob_fetch_ip_version_2_0, kIpVersion, 1)
SCHEMA_FETCH(qob_fetch_data_def_subtypes_2_0, kSubtypes, 3)
SCHEMA_FETCH(qob_fetch_change_list_def_subtypes_2_0, kSubtypes, 4)
SCHEMA_FETCH(qob_fetch_ixo_event_def_subtypes_2_0, kSubtypes, 5)
SCHEMA_FETCH(qob_fetch_ixo_events_subtypes_2_0, kSubtypes, 6)
SCHEMA_FETCH(qob_fetch_ixo_events_short_subtypes_2_0, kShortSubtypes, 1)

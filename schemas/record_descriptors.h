/* The record descriptors compiled into the commands and tools: the seven
 * types of the detection output schema (version 2.0, registration name
 * "libixo_output_qob_descr.dll") and the nine of the operational schema
 * (version 1.2, "libixo_oper_qob_desc.dll"), with named and compact texts and
 * layout tables taken from ixo_output_records.h and ixo_oper_records.h. The
 * named texts are the very strings the schema libraries export. */
#ifndef IXO_RECORD_DESCRIPTORS_H
#define IXO_RECORD_DESCRIPTORS_H

#include "../platform/qob/qob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Detection output: val_string, data_def, change_list_def, ixo_event_def,
 * ixo_events, ixo_event_short_def, ixo_events_short. */
extern const qob_descriptor ixo_output_descr_val_string;
extern const qob_descriptor ixo_output_descr_data_def;
extern const qob_descriptor ixo_output_descr_change_list_def;
extern const qob_descriptor ixo_output_descr_ixo_event_def;
extern const qob_descriptor ixo_output_descr_ixo_events;
extern const qob_descriptor ixo_output_descr_ixo_event_short_def;
extern const qob_descriptor ixo_output_descr_ixo_events_short;

/* Operational: ixo_sensor_paths, ixo_sensor_groups, input_statistics,
 * output_statistics, memory_statistics, tuner_statistics,
 * detector_statistics, ixo_statistics, ixo_subscription_info. */
extern const qob_descriptor ixo_oper_descr_ixo_sensor_paths;
extern const qob_descriptor ixo_oper_descr_ixo_sensor_groups;
extern const qob_descriptor ixo_oper_descr_input_statistics;
extern const qob_descriptor ixo_oper_descr_output_statistics;
extern const qob_descriptor ixo_oper_descr_memory_statistics;
extern const qob_descriptor ixo_oper_descr_tuner_statistics;
extern const qob_descriptor ixo_oper_descr_detector_statistics;
extern const qob_descriptor ixo_oper_descr_ixo_statistics;
extern const qob_descriptor ixo_oper_descr_ixo_subscription_info;

/* All sixteen, for tools that take a type by name; null-terminated. */
extern const qob_descriptor *const ixo_record_descriptors[];
/* The descriptor named type, or null. */
const qob_descriptor *ixo_record_descriptor(const char *type);

#ifdef __cplusplus
}
#endif

#endif

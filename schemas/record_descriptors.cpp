/* The list of all sixteen compiled-in descriptors and the lookup by type
 * name, for tools that take a type on their command line. */
#include "record_descriptors.h"

#include <cstring>

// The closing nullptr is what ends the lookup loop, as no count is kept; new entries go before it.
// A descriptor left out of this list still links but cannot be found by name.
const qob_descriptor *const ixo_record_descriptors[] = {&ixo_output_descr_val_string,
                                                        &ixo_output_descr_data_def,
                                                        &ixo_output_descr_change_list_def,
                                                        &ixo_output_descr_ixo_event_def,
                                                        &ixo_output_descr_ixo_events,
                                                        &ixo_output_descr_ixo_event_short_def,
                                                        &ixo_output_descr_ixo_events_short,
                                                        &ixo_oper_descr_ixo_sensor_paths,
                                                        &ixo_oper_descr_ixo_sensor_groups,
                                                        &ixo_oper_descr_input_statistics,
                                                        &ixo_oper_descr_output_statistics,
                                                        &ixo_oper_descr_memory_statistics,
                                                        &ixo_oper_descr_tuner_statistics,
                                                        &ixo_oper_descr_detector_statistics,
                                                        &ixo_oper_descr_ixo_statistics,
                                                        &ixo_oper_descr_ixo_subscription_info,
                                                        nullptr};

// Linear search with an exact, case-sensitive match, so "ixo_events" does not stop at
// "ixo_events_short". An unlisted type such as "val_prefix" gives null. The result points to a
// static descriptor, which the caller must not free.
const qob_descriptor *ixo_record_descriptor(const char *type)
{
    // strcmp must not be given a null pointer, so a missing name is answered like an unknown one.
    if (!type) return nullptr;
    for (const qob_descriptor *const *d = ixo_record_descriptors; *d; ++d)
        if (std::strcmp((*d)->name, type) == 0) return *d;
    return nullptr;
}

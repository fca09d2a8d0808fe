/* In-memory records of the detection output schema (schema library
 * "ixo_output", version 2.0): the events that the detection process publishes
 * under "/oper/ixo/gl/output/" and the event display reads. Members follow the
 * schema's order with natural alignment; the record codec (qob.h) fills them,
 * and the layout tables of ixo_output_descriptors are taken from these
 * structs. Strings and arrays are the record's indirections. */
#ifndef IXO_OUTPUT_RECORDS_H
#define IXO_OUTPUT_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enumeration ip_version. */
enum { IP_VERSION_UNKNOWN = 0, IP_VERSION_IPV4 = 1, IP_VERSION_IPV6 = 2 };

/* $1 */
typedef struct val_string {
    char *val_str;
} val_string;

/* $2: 1 ipv4_prefix, 2 ipv6_prefix. */
typedef struct val_prefix {
    uint32_t prefix_type;
    union {
        val_string ipv4_prefix;
        val_string ipv6_prefix;
    } prefix;
} val_prefix;

/* $3: the arm is chosen by value_type (0 to 19). */
typedef struct counter_val_type {
    uint32_t value_type;
    union {
        uint32_t not_set;
        uint32_t val_u32;
        int32_t val_i32;
        uint64_t val_u64;
        int64_t val_i64;
        val_string stringdata;
        uint32_t val_counter32;
        uint32_t val_zero_based_counter32;
        uint64_t val_counter64;
        uint64_t val_zero_based_counter64;
        uint32_t val_guage32;
        uint64_t val_gauge64;
        uint64_t val_timeticks;
        uint64_t val_timestamp;
        uint32_t val_ip_version; /* ip_version */
        uint32_t val_dscp;
        uint32_t val_ipv6_flow_label;
        uint32_t val_port_number;
        uint32_t val_as_number;
        val_prefix ip_prefix;
    } value;
} counter_val_type;

/* $4 */
typedef struct data_def {
    counter_val_type value;
    uint64_t timestamp; /* ms since the epoch */
} data_def;

/* $5 */
typedef struct change_list_def {
    char *sensor_path;
    char *sensor_path_tags;
    char *sensor_path_message;
    uint32_t data_count;
    data_def *data;
} change_list_def;

/* $6 */
typedef struct ixo_event_def {
    uint32_t EventId;
    char *change_description;
    uint64_t timestamp;
    uint32_t change_list_count;
    change_list_def *change_list;
} ixo_event_def;

/* $7 */
typedef struct ixo_events {
    uint32_t ixo_event_count;
    ixo_event_def *ixo_event;
} ixo_events;

/* $8 */
typedef struct ixo_event_short_def {
    uint32_t eventid;
    char *change_description;
    uint64_t timestamp;
} ixo_event_short_def;

/* $9 */
typedef struct ixo_events_short {
    uint32_t ixo_event_count;
    ixo_event_short_def *ixo_event;
} ixo_events_short;

#ifdef __cplusplus
}
#endif

#endif

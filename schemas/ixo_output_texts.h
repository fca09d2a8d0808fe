/* The detection output schema texts, written once: each definition by type
 * number, and each type's stored text as its own definition followed by those
 * of the types it uses in ascending type number. The compiled-in descriptors
 * and the schema library libixo_output_qob_descr both take their texts from
 * here, so the two cannot differ. Macros, so that the texts concatenate into
 * single literals that the descriptors' compile-time compact form can read. */
#ifndef IXO_OUTPUT_TEXTS_H
#define IXO_OUTPUT_TEXTS_H

#define IXO_OUTPUT_MAJOR 2
#define IXO_OUTPUT_MINOR 0

#define IXO_OUTPUT_DEF_1 "$1={val_str}s;"
#define IXO_OUTPUT_DEF_2 "$2=?(<prefix_type>,1:{ipv4_prefix}$1,2:{ipv6_prefix}$1);"
#define IXO_OUTPUT_DEF_3                                                                                               \
    "$3=?(<value_type>,0:{not_set}D,1:{val_u32}D,2:{val_i32}d,3:{val_u64}H,4:{val_i64}h,5:{stringdata}$1,"             \
    "6:{val_counter32}D,7:{val_zero_based_counter32}D,8:{val_counter64}H,9:{val_zero_based_counter64}H,"               \
    "10:{val_guage32}D,11:{val_gauge64}H,12:{val_timeticks}H,13:{val_timestamp}H,14:{val_ip_version}"                  \
    "[ip_version]e,15:{val_dscp}D,16:{val_ipv6_flow_label}D,17:{val_port_number}D,18:{val_as_number}D,"                \
    "19:{ip_prefix}$2);"
#define IXO_OUTPUT_DEF_4 "$4={value}$3{timestamp}H;"
#define IXO_OUTPUT_DEF_5 "$5={sensor_path}s{sensor_path_tags}s{sensor_path_message}s{data}a($4);"
#define IXO_OUTPUT_DEF_6 "$6={EventId}D{change_description}s{timestamp}H{change_list}a($5);"
#define IXO_OUTPUT_DEF_7 "$7={ixo_event}a($6);"
#define IXO_OUTPUT_DEF_8 "$8={eventid}D{change_description}s{timestamp}H;"
#define IXO_OUTPUT_DEF_9 "$9={ixo_event}a($8);"

#define IXO_OUTPUT_TEXT_val_string IXO_OUTPUT_DEF_1
#define IXO_OUTPUT_TEXT_data_def IXO_OUTPUT_DEF_4 IXO_OUTPUT_DEF_1 IXO_OUTPUT_DEF_2 IXO_OUTPUT_DEF_3
#define IXO_OUTPUT_TEXT_change_list_def                                                                                \
    IXO_OUTPUT_DEF_5 IXO_OUTPUT_DEF_1 IXO_OUTPUT_DEF_2 IXO_OUTPUT_DEF_3 IXO_OUTPUT_DEF_4
#define IXO_OUTPUT_TEXT_ixo_event_def                                                                                  \
    IXO_OUTPUT_DEF_6 IXO_OUTPUT_DEF_1 IXO_OUTPUT_DEF_2 IXO_OUTPUT_DEF_3 IXO_OUTPUT_DEF_4 IXO_OUTPUT_DEF_5
#define IXO_OUTPUT_TEXT_ixo_events                                                                                     \
    IXO_OUTPUT_DEF_7 IXO_OUTPUT_DEF_1 IXO_OUTPUT_DEF_2 IXO_OUTPUT_DEF_3 IXO_OUTPUT_DEF_4 IXO_OUTPUT_DEF_5              \
        IXO_OUTPUT_DEF_6
#define IXO_OUTPUT_TEXT_ixo_event_short_def IXO_OUTPUT_DEF_8
#define IXO_OUTPUT_TEXT_ixo_events_short IXO_OUTPUT_DEF_9 IXO_OUTPUT_DEF_8

#endif

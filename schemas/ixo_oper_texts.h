/* The operational schema texts (statistics and subscriptions), written once:
 * each definition by type number, and each type's stored text as its own
 * definition followed by those of the types it uses in ascending type
 * number. Macros, so that the texts concatenate into single literals that the
 * descriptors' compile-time compact form can read. */
#ifndef IXO_OPER_TEXTS_H
#define IXO_OPER_TEXTS_H

#define IXO_OPER_MAJOR 1
#define IXO_OPER_MINOR 2

/* A field is its name in braces followed by a type code. Set beside ixo_sensor_paths, s is a char
   *, D a uint32_t, C a uint8_t and H a uint64_t. Fields have to stay in the order of the struct
   members, or a code would be paired with the wrong member. */
#define IXO_OPER_DEF_1 "$1={SensorPath}s{Cadence}D{IsImplicitlyAdded}C{SubscriptionId}H;"
/* a($1) is a counted array of type 1. It covers two struct members, SensorPaths_count and the
   SensorPaths pointer, so the two fields here describe three members. */
#define IXO_OPER_DEF_2 "$2={SensorGroupName}s{SensorPaths}a($1);"
#define IXO_OPER_DEF_3                                                                                                 \
    "$3={TotalInputMessages}D{TotalOutputMessages}D{TotalCollectionErrors}D{TotalDecodeErrors}D"                       \
    "{TotalBytesReceived}H{TotalBytesSent}H;"
#define IXO_OPER_DEF_4                                                                                                 \
    "$4={TotalOutputMessages}D{TotalNotify}D{TotalHints}D{TotalPendingSelectorMessages}D{TotalMdtReads}D"              \
    "{TotalEdtEvents}D;"
#define IXO_OPER_DEF_5 "$5={CurrentMemoryTotal}D{CurrentMemoryPy}D{PeakMemoryTotal}D{PeakMemoryPy}D;"
/* 4A(D) is four uint32_t held inside the record, with no count or pointer. Natural alignment
   leaves gaps after C fields: TunerState is at offset 0, SysCpuState at 1 and SysCpuStae at 4. */
#define IXO_OPER_DEF_6                                                                                                 \
    "$6={TunerState}C{SysCpuState}C{SysCpuStae}4A(D){SysMemState}C{SysMemData}4A(D){ProcCpuState}C"                    \
    "{ProcCpuStae}4A(D){ProcSoftLimit}D{ProcMemState}C{ProcMemData}4A(D){DefaultPathCollectionTotal}H"                 \
    "{DefaultPathCollectionStatus}C{DefaultPathCollectionMissedData}4A(D){UserPathCollectionTotal}H"                   \
    "{UserPathCollectionStatus}C{UserPathCollectionMissedData}4A(D){TimeInCurrState}H{QuarnPathCount}H"                \
    "{ItemCount}H;"
#define IXO_OPER_DEF_7 "$7={DetectorState}4A(D);"
/* A bare $3 embeds that record in place, without a pointer. */
#define IXO_OPER_DEF_8                                                                                                 \
    "$8={LastTelemetryMessageTimestamp}H{LastSelectorOutputTimestamp}H{InputStats}$3{OutputStats}$4"                   \
    "{MemoryStats}$5{TunerStats}$6{DetectorStats}$7;"
#define IXO_OPER_DEF_9 "$9={SensorGroups}a($2){MissedCollections}a($2);"

#define IXO_OPER_TEXT_ixo_sensor_paths IXO_OPER_DEF_1
#define IXO_OPER_TEXT_ixo_sensor_groups IXO_OPER_DEF_2 IXO_OPER_DEF_1
#define IXO_OPER_TEXT_input_statistics IXO_OPER_DEF_3
#define IXO_OPER_TEXT_output_statistics IXO_OPER_DEF_4
#define IXO_OPER_TEXT_memory_statistics IXO_OPER_DEF_5
#define IXO_OPER_TEXT_tuner_statistics IXO_OPER_DEF_6
#define IXO_OPER_TEXT_detector_statistics IXO_OPER_DEF_7
#define IXO_OPER_TEXT_ixo_statistics                                                                                   \
    IXO_OPER_DEF_8 IXO_OPER_DEF_3 IXO_OPER_DEF_4 IXO_OPER_DEF_5 IXO_OPER_DEF_6 IXO_OPER_DEF_7
/* $9 does not name type 1 itself but reaches it through $2, so that definition must be included
   too; the text runs $9, $1, $2. */
#define IXO_OPER_TEXT_ixo_subscription_info IXO_OPER_DEF_9 IXO_OPER_DEF_1 IXO_OPER_DEF_2

#endif

/* In-memory records of the detection service's operational schema (schema
 * "libixo_oper_qob_desc.dll", version 1.2): the statistics and subscription
 * records that the detection process keeps under "/oper/ixo/gl/" and the
 * statistics display reads. Members follow the schema's order with natural
 * alignment; the layout tables of ixo_oper_descriptors are taken from these
 * structs. Strings and arrays are the record's indirections. */
#ifndef IXO_OPER_RECORDS_H
#define IXO_OPER_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* $1 */
typedef struct ixo_sensor_paths {
    char *SensorPath;
    uint32_t Cadence; /* ms */
    uint8_t IsImplicitlyAdded;
    uint64_t SubscriptionId;
} ixo_sensor_paths;

/* $2 */
typedef struct ixo_sensor_groups {
    char *SensorGroupName;
    uint32_t SensorPaths_count;
    ixo_sensor_paths *SensorPaths;
} ixo_sensor_groups;

/* $3 */
typedef struct input_statistics {
    uint32_t TotalInputMessages;
    uint32_t TotalOutputMessages;
    uint32_t TotalCollectionErrors;
    uint32_t TotalDecodeErrors;
    uint64_t TotalBytesReceived;
    uint64_t TotalBytesSent;
} input_statistics;

/* $4 */
typedef struct output_statistics {
    uint32_t TotalOutputMessages;
    uint32_t TotalNotify;
    uint32_t TotalHints;
    uint32_t TotalPendingSelectorMessages;
    uint32_t TotalMdtReads;
    uint32_t TotalEdtEvents;
} output_statistics;

/* $5 */
typedef struct memory_statistics {
    uint32_t CurrentMemoryTotal;
    uint32_t CurrentMemoryPy;
    uint32_t PeakMemoryTotal;
    uint32_t PeakMemoryPy;
} memory_statistics;

/* $6 */
typedef struct tuner_statistics {
    uint8_t TunerState;
    uint8_t SysCpuState;
    uint32_t SysCpuStae[4];
    uint8_t SysMemState;
    uint32_t SysMemData[4];
    uint8_t ProcCpuState;
    uint32_t ProcCpuStae[4];
    uint32_t ProcSoftLimit;
    uint8_t ProcMemState;
    uint32_t ProcMemData[4];
    uint64_t DefaultPathCollectionTotal;
    uint8_t DefaultPathCollectionStatus;
    uint32_t DefaultPathCollectionMissedData[4];
    uint64_t UserPathCollectionTotal;
    uint8_t UserPathCollectionStatus;
    uint32_t UserPathCollectionMissedData[4];
    uint64_t TimeInCurrState;
    uint64_t QuarnPathCount;
    uint64_t ItemCount;
} tuner_statistics;

/* $7 */
typedef struct detector_statistics {
    uint32_t DetectorState[4];
} detector_statistics;

/* $8 */
typedef struct ixo_statistics {
    uint64_t LastTelemetryMessageTimestamp; /* s since the epoch, 0 none */
    uint64_t LastSelectorOutputTimestamp;
    input_statistics InputStats;
    output_statistics OutputStats;
    memory_statistics MemoryStats;
    tuner_statistics TunerStats;
    detector_statistics DetectorStats;
} ixo_statistics;

/* $9 */
typedef struct ixo_subscription_info {
    uint32_t SensorGroups_count;
    ixo_sensor_groups *SensorGroups;
    uint32_t MissedCollections_count;
    ixo_sensor_groups *MissedCollections;
} ixo_subscription_info;

#ifdef __cplusplus
}
#endif

#endif

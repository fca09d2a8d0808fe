/* The compiled-in descriptors of the operational schema (version 1.2):
 * offset lists from the structs of ixo_oper_records.h, texts from
 * ixo_oper_texts.h, compact texts derived at compile time. Every used type
 * has a sub-type entry, in ascending type number. */
#include "descriptor_layout.h"
#include "ixo_oper_records.h"
#include "ixo_oper_texts.h"
#include "record_descriptors.h"

namespace {

// One name shared by all nine descriptors at the end.
constexpr const char kLibrary[] = "libixo_oper_qob_desc.dll";

// Each list must be named after its struct with _offsets added, because the layout macros build
// that name by token pasting and take the entry count from the array, 4 here. The entries are bare
// offsets without names, so one added, dropped or moved changes the position of those after it.
constexpr uint64_t ixo_sensor_paths_offsets[] = {
    offsetof(ixo_sensor_paths, SensorPath), offsetof(ixo_sensor_paths, Cadence),
    offsetof(ixo_sensor_paths, IsImplicitlyAdded), offsetof(ixo_sensor_paths, SubscriptionId)};
// A counted array takes two entries, the count and then the array itself, so a name and one array
// give three offsets.
constexpr uint64_t ixo_sensor_groups_offsets[] = {offsetof(ixo_sensor_groups, SensorGroupName),
                                                  offsetof(ixo_sensor_groups, SensorPaths_count),
                                                  offsetof(ixo_sensor_groups, SensorPaths)};
constexpr uint64_t input_statistics_offsets[] = {
    offsetof(input_statistics, TotalInputMessages),    offsetof(input_statistics, TotalOutputMessages),
    offsetof(input_statistics, TotalCollectionErrors), offsetof(input_statistics, TotalDecodeErrors),
    offsetof(input_statistics, TotalBytesReceived),    offsetof(input_statistics, TotalBytesSent)};
constexpr uint64_t output_statistics_offsets[] = {
    offsetof(output_statistics, TotalOutputMessages), offsetof(output_statistics, TotalNotify),
    offsetof(output_statistics, TotalHints),          offsetof(output_statistics, TotalPendingSelectorMessages),
    offsetof(output_statistics, TotalMdtReads),       offsetof(output_statistics, TotalEdtEvents)};
constexpr uint64_t memory_statistics_offsets[] = {
    offsetof(memory_statistics, CurrentMemoryTotal), offsetof(memory_statistics, CurrentMemoryPy),
    offsetof(memory_statistics, PeakMemoryTotal), offsetof(memory_statistics, PeakMemoryPy)};
// offsetof accepts only a real member, so the spellings, SysCpuStae and ProcCpuStae among them,
// must match the struct exactly or the code does not compile. The layout gets 19 as its count.
constexpr uint64_t tuner_statistics_offsets[] = {offsetof(tuner_statistics, TunerState),
                                                 offsetof(tuner_statistics, SysCpuState),
                                                 offsetof(tuner_statistics, SysCpuStae),
                                                 offsetof(tuner_statistics, SysMemState),
                                                 offsetof(tuner_statistics, SysMemData),
                                                 offsetof(tuner_statistics, ProcCpuState),
                                                 offsetof(tuner_statistics, ProcCpuStae),
                                                 offsetof(tuner_statistics, ProcSoftLimit),
                                                 offsetof(tuner_statistics, ProcMemState),
                                                 offsetof(tuner_statistics, ProcMemData),
                                                 offsetof(tuner_statistics, DefaultPathCollectionTotal),
                                                 offsetof(tuner_statistics, DefaultPathCollectionStatus),
                                                 offsetof(tuner_statistics, DefaultPathCollectionMissedData),
                                                 offsetof(tuner_statistics, UserPathCollectionTotal),
                                                 offsetof(tuner_statistics, UserPathCollectionStatus),
                                                 offsetof(tuner_statistics, UserPathCollectionMissedData),
                                                 offsetof(tuner_statistics, TimeInCurrState),
                                                 offsetof(tuner_statistics, QuarnPathCount),
                                                 offsetof(tuner_statistics, ItemCount)};
// A single field still needs an array, since the macros apply std::size to it.
constexpr uint64_t detector_statistics_offsets[] = {offsetof(detector_statistics, DetectorState)};
// The last five members are of record types. Only their place in this struct is given here; the
// offsets inside them start again from 0 and come in through kStatisticsSubs.
constexpr uint64_t ixo_statistics_offsets[] = {offsetof(ixo_statistics, LastTelemetryMessageTimestamp),
                                               offsetof(ixo_statistics, LastSelectorOutputTimestamp),
                                               offsetof(ixo_statistics, InputStats),
                                               offsetof(ixo_statistics, OutputStats),
                                               offsetof(ixo_statistics, MemoryStats),
                                               offsetof(ixo_statistics, TunerStats),
                                               offsetof(ixo_statistics, DetectorStats)};
constexpr uint64_t ixo_subscription_info_offsets[] = {
    offsetof(ixo_subscription_info, SensorGroups_count), offsetof(ixo_subscription_info, SensorGroups),
    offsetof(ixo_subscription_info, MissedCollections_count), offsetof(ixo_subscription_info, MissedCollections)};

constexpr qob_layout_sub kGroupSubs[] = {IXO_LAYOUT_SUB(1, ixo_sensor_paths)};
// Numbers 1 and 2 belong to the sensor records in the other two lists, so the five types here run
// from 3 to 7. A type keeps its number in whichever list it appears.
constexpr qob_layout_sub kStatisticsSubs[] = {IXO_LAYOUT_SUB(3, input_statistics), IXO_LAYOUT_SUB(4, output_statistics),
                                              IXO_LAYOUT_SUB(5, memory_statistics), IXO_LAYOUT_SUB(6, tuner_statistics),
                                              IXO_LAYOUT_SUB(7, detector_statistics)};
// ixo_subscription_info has no SensorPaths member of its own; those records are reached through
// the elements of SensorGroups. They are listed all the same, because the list covers nested types
// at every depth, not just the direct members.
constexpr qob_layout_sub kSubscriptionSubs[] = {IXO_LAYOUT_SUB(1, ixo_sensor_paths),
                                                IXO_LAYOUT_SUB(2, ixo_sensor_groups)};

// A record with no nested records passes null and 0, and the two must go together.
constexpr qob_layout ixo_sensor_paths_layout = IXO_LAYOUT(ixo_sensor_paths, nullptr, 0);
// The number of sub-type entries is written by hand, unlike the offset count, which comes from
// std::size. It has to follow the array: a sixth entry in kStatisticsSubs would need 6 in place of
// 5 in ixo_statistics_layout.
constexpr qob_layout ixo_sensor_groups_layout = IXO_LAYOUT(ixo_sensor_groups, kGroupSubs, 1);
constexpr qob_layout input_statistics_layout = IXO_LAYOUT(input_statistics, nullptr, 0);
constexpr qob_layout output_statistics_layout = IXO_LAYOUT(output_statistics, nullptr, 0);
constexpr qob_layout memory_statistics_layout = IXO_LAYOUT(memory_statistics, nullptr, 0);
constexpr qob_layout tuner_statistics_layout = IXO_LAYOUT(tuner_statistics, nullptr, 0);
constexpr qob_layout detector_statistics_layout = IXO_LAYOUT(detector_statistics, nullptr, 0);
constexpr qob_layout ixo_statistics_layout = IXO_LAYOUT(ixo_statistics, kStatisticsSubs, 5);
constexpr qob_layout ixo_subscription_info_layout = IXO_LAYOUT(ixo_subscription_info, kSubscriptionSubs, 2);

// The compact forms are kept as named constants because the descriptors refer to their text
// member, which has to live as long as the descriptors do.
constexpr auto ixo_sensor_paths_compact = qob::compact_of(IXO_OPER_TEXT_ixo_sensor_paths);
constexpr auto ixo_sensor_groups_compact = qob::compact_of(IXO_OPER_TEXT_ixo_sensor_groups);
constexpr auto input_statistics_compact = qob::compact_of(IXO_OPER_TEXT_input_statistics);
constexpr auto output_statistics_compact = qob::compact_of(IXO_OPER_TEXT_output_statistics);
constexpr auto memory_statistics_compact = qob::compact_of(IXO_OPER_TEXT_memory_statistics);
constexpr auto tuner_statistics_compact = qob::compact_of(IXO_OPER_TEXT_tuner_statistics);
constexpr auto detector_statistics_compact = qob::compact_of(IXO_OPER_TEXT_detector_statistics);
constexpr auto ixo_statistics_compact = qob::compact_of(IXO_OPER_TEXT_ixo_statistics);
constexpr auto ixo_subscription_info_compact = qob::compact_of(IXO_OPER_TEXT_ixo_subscription_info);

} // namespace

// T is pasted into four names: the descriptor, the layout, the named text and the compact text. A
// further record therefore needs the last three to exist under exactly these names before its line
// below. In C++ a const object at namespace scope is local to its source unless an extern
// declaration was seen first, so other sources can use a descriptor only through such a
// declaration.
#define IXO_OPER_DESCRIPTOR(T)                                                                                         \
    const qob_descriptor ixo_oper_descr_##T = {1,        #T,          IXO_OPER_MAJOR,    IXO_OPER_MINOR,               \
                                               kLibrary, &T##_layout, IXO_OPER_TEXT_##T, T##_compact.text}

// Defines ixo_oper_descr_ixo_sensor_paths, with "ixo_sensor_paths" as its name, the address of
// ixo_sensor_paths_layout, and both forms of the same text.
IXO_OPER_DESCRIPTOR(ixo_sensor_paths);
IXO_OPER_DESCRIPTOR(ixo_sensor_groups);
IXO_OPER_DESCRIPTOR(input_statistics);
IXO_OPER_DESCRIPTOR(output_statistics);
IXO_OPER_DESCRIPTOR(memory_statistics);
IXO_OPER_DESCRIPTOR(tuner_statistics);
IXO_OPER_DESCRIPTOR(detector_statistics);
IXO_OPER_DESCRIPTOR(ixo_statistics);
IXO_OPER_DESCRIPTOR(ixo_subscription_info);

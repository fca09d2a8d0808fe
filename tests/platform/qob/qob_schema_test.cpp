// Schema texts and descriptors: the compact form derived from the named
// form, the stored texts of all sixteen types letter for letter, descriptors
// whose texts and layout disagree (QOB_E_BAD_SCHEMA), the key hash and the
// annotation lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "item_builder.h"
#include "sample_records.h"

namespace {

// Turns one call of qob_compact_text into a string that tests can compare: the derived text on
// success, or one of two markers on a negative result. "<refused>" also states that the output was
// emptied, so a test that expects it checks both the result and the buffer.
std::string compact(const char *named, uint32_t size = 4096)
{
    // The fill of 'x' makes an untouched buffer differ from an emptied one. With size 0 the string
    // still has a valid data() pointer, so that call tests the size and not a null buffer.
    std::string out(size, 'x');
    const int32_t n = qob_compact_text(named, out.data(), size);
    // The size is tested first because out[0] of an empty std::string is its own terminator and
    // would look like an emptied buffer.
    if (n < 0) return size > 0 && out[0] == '\0' ? "<refused>" : "<refused, out not emptied>";
    // The count leaves out the NUL: "$1=s;" gives 5.
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.c_str()));
    // Going through c_str() cuts the result at the first NUL and drops the rest of the 'x' fill.
    return out.c_str();
}

TEST(CompactText, Derivations)
{
    // Names in braces, brackets and angle brackets disappear, while type letters, arm values and
    // fixed array lengths stay. A reference to another type gains a dot, so
    // "$4={value}$3{timestamp}H;" becomes "$4=$3.H;". A discriminator leaves its place empty
    // before the first comma, as in "?(,1:$1.".
    const struct {
        const char *named, *compact;
    } cases[] = {
        {"$1={val_str}s;", "$1=s;"},
        {"$4={value}$3{timestamp}H;$1={val_str}s;$2=?(<prefix_type>,1:{ipv4_prefix}$1,2:{ipv6_prefix}$1);"
         "$3=?(<v>,0:{a}D,5:{b}$1,19:{c}$2);",
         "$4=$3.H;$1=s;$2=?(,1:$1.,2:$1.);$3=?(,0:D,5:$1.,19:$2.);"},
        {"$5={data}a($4);$4={x}D;", "$5=a($4.);$4=D;"},
        {"$7={DetectorState}4A(D);", "$7=4A(D);"},
        {"$6={a}C{b}4A([e_name]e);", "$6=C4A(e);"},
        {"$2={id}D{protocol}[ping_protocol_type_]e{addr}y{vrfname}s;", "$2=Deys;"},
        {"$12={x}$10{y}a($11);$10={z}b;$11={w}h;", "$12=$10.a($11.);$10=b;$11=h;"},
    };
    for (const auto &c : cases) EXPECT_EQ(compact(c.named), c.compact) << c.named;
}

TEST(CompactText, OfTheStoredDataDefText)
{
    // The definitions keep the order of the named text, with $4 first and then 1, 2 and 3. Arm 14
    // loses both its name and its enum name and is left as "14:e".
    EXPECT_EQ(compact(ixo_output_descr_data_def.named_text),
              "$4=$3.H;$1=s;$2=?(,1:$1.,2:$1.);$3=?(,0:D,1:D,2:d,3:H,4:h,5:$1.,6:D,7:D,8:H,9:H,10:D,11:H,12:H,"
              "13:H,14:e,15:D,16:D,17:D,18:D,19:$2.);");
}

TEST(CompactText, MalformedTextsAreRefused)
{
    // Each text must give a negative result and also leave an empty string in the output, since
    // the helper returns another marker when the buffer keeps its fill.
    const char *cases[] = {
        "",                         // no definition
        "$1=s;",                    // a member without its name
        "$1={val_str s;",           // unclosed name
        "$1={}s;",                  // empty name
        "$1={a}s",                  // no closing ";"
        "$1={a}q;",                 // unknown type letter
        "$1={a}$2;",                // uses a type it does not define
        "$1={a}a($1);",             // uses itself
        "$1={a}$2;$2={b}$1;",       // a cycle
        "$1={a}D;$1={b}D;",         // the same number twice
        "$1={a}D{a}H;",             // the same name twice
        "$1=?(<k>,1:{k}D);",        // an arm named like the discriminator
        "$1=?(<k>,1:{a}D,1:{b}D);", // an arm value twice
        "$1=?(<k>);",               // no arm
        "$1=?(,1:{a}D);",           // no discriminator name
        "$1={a}0A(D);",             // an empty fixed array
        "$1={a}4A(s);",             // strings in a fixed array
        "$1=;",                     // an empty definition
        "$={a}D;",                  // no type number
        "$1={a}D;}",                // a stray closing brace
        "$1={a}D;x",                // text after the last definition
    };
    for (const char *named : cases) EXPECT_EQ(compact(named), "<refused>") << named;
    EXPECT_EQ(compact(nullptr), "<refused>");
}

TEST(CompactText, OutputMustHoldTheTextAndItsNul)
{
    // "$1=s;" has five characters, so six bytes are an exact fit and five are one short.
    EXPECT_EQ(compact("$1={val_str}s;", 6), "$1=s;");
    EXPECT_EQ(compact("$1={val_str}s;", 5), "<refused>");
    EXPECT_EQ(compact("$1={val_str}s;", 0), "<refused, out not emptied>"); // nothing may be written
    // A null output is refused even though the size claims room for the text. The helper cannot
    // make this call, because its buffer pointer is not null.
    EXPECT_EQ(qob_compact_text("$1={a}s;", nullptr, 10), -1);
}

TEST(CompactText, EveryDescriptorCarriesTheDerivedForm)
{
    // The table ends with a null pointer, which stops the loop. Because the helper returns a
    // std::string, the comparison is of characters and not of addresses.
    for (const qob_descriptor *const *d = ixo_record_descriptors; *d; ++d)
        EXPECT_EQ(compact((*d)->named_text), (*d)->compact_text) << (*d)->name;
}

// The stored named texts, as the published schemas define them.
TEST(StoredTexts, AreTheDefinedOnes)
{
    // Type numbers count within one library: $1 is a single string in the d texts but a sensor
    // path record in the o texts. A row below must therefore join pieces from one group, not from
    // both.
    const std::string d1 = "$1={val_str}s;";
    const std::string d2 = "$2=?(<prefix_type>,1:{ipv4_prefix}$1,2:{ipv6_prefix}$1);";
    const std::string d3 =
        "$3=?(<value_type>,0:{not_set}D,1:{val_u32}D,2:{val_i32}d,3:{val_u64}H,4:{val_i64}h,5:{stringdata}$1,"
        "6:{val_counter32}D,7:{val_zero_based_counter32}D,8:{val_counter64}H,9:{val_zero_based_counter64}H,"
        "10:{val_guage32}D,11:{val_gauge64}H,12:{val_timeticks}H,13:{val_timestamp}H,14:{val_ip_version}"
        "[ip_version]e,15:{val_dscp}D,16:{val_ipv6_flow_label}D,17:{val_port_number}D,18:{val_as_number}D,"
        "19:{ip_prefix}$2);";
    // $4 names $3, which in turn uses $1 and $2, so any full text containing this piece needs d1,
    // d2 and d3 as well.
    const std::string d4 = "$4={value}$3{timestamp}H;";
    const std::string d5 = "$5={sensor_path}s{sensor_path_tags}s{sensor_path_message}s{data}a($4);";
    const std::string d6 = "$6={EventId}D{change_description}s{timestamp}H{change_list}a($5);";
    const std::string d8 = "$8={eventid}D{change_description}s{timestamp}H;";
    const std::string o1 = "$1={SensorPath}s{Cadence}D{IsImplicitlyAdded}C{SubscriptionId}H;";
    const std::string o2 = "$2={SensorGroupName}s{SensorPaths}a($1);";
    const std::string o3 = "$3={TotalInputMessages}D{TotalOutputMessages}D{TotalCollectionErrors}D"
                           "{TotalDecodeErrors}D{TotalBytesReceived}H{TotalBytesSent}H;";
    const std::string o4 = "$4={TotalOutputMessages}D{TotalNotify}D{TotalHints}D{TotalPendingSelectorMessages}D"
                           "{TotalMdtReads}D{TotalEdtEvents}D;";
    const std::string o5 = "$5={CurrentMemoryTotal}D{CurrentMemoryPy}D{PeakMemoryTotal}D{PeakMemoryPy}D;";
    const std::string o6 =
        "$6={TunerState}C{SysCpuState}C{SysCpuStae}4A(D){SysMemState}C{SysMemData}4A(D){ProcCpuState}C"
        "{ProcCpuStae}4A(D){ProcSoftLimit}D{ProcMemState}C{ProcMemData}4A(D){DefaultPathCollectionTotal}H"
        "{DefaultPathCollectionStatus}C{DefaultPathCollectionMissedData}4A(D){UserPathCollectionTotal}H"
        "{UserPathCollectionStatus}C{UserPathCollectionMissedData}4A(D){TimeInCurrState}H{QuarnPathCount}H"
        "{ItemCount}H;";
    const std::string o7 = "$7={DetectorState}4A(D);";
    const std::string o8 = "$8={LastTelemetryMessageTimestamp}H{LastSelectorOutputTimestamp}H{InputStats}$3"
                           "{OutputStats}$4{MemoryStats}$5{TunerStats}$6{DetectorStats}$7;";
    // A stored text begins with the record's own type, followed by the types it reaches, directly
    // or through others, in rising number order. For ixo_statistics that is $8 and then $3 to $7;
    // $1 and $2 are left out because nothing in it refers to them. The reference member keeps the
    // identity of the descriptor, which the lookup check needs.
    const struct {
        const qob_descriptor &d;
        std::string text;
    } cases[] = {
        {ixo_output_descr_val_string, d1},
        {ixo_output_descr_data_def, d4 + d1 + d2 + d3},
        {ixo_output_descr_change_list_def, d5 + d1 + d2 + d3 + d4},
        {ixo_output_descr_ixo_event_def, d6 + d1 + d2 + d3 + d4 + d5},
        {ixo_output_descr_ixo_events, "$7={ixo_event}a($6);" + d1 + d2 + d3 + d4 + d5 + d6},
        {ixo_output_descr_ixo_event_short_def, d8},
        {ixo_output_descr_ixo_events_short, "$9={ixo_event}a($8);" + d8},
        {ixo_oper_descr_ixo_sensor_paths, o1},
        {ixo_oper_descr_ixo_sensor_groups, o2 + o1},
        {ixo_oper_descr_input_statistics, o3},
        {ixo_oper_descr_output_statistics, o4},
        {ixo_oper_descr_memory_statistics, o5},
        {ixo_oper_descr_tuner_statistics, o6},
        {ixo_oper_descr_detector_statistics, o7},
        {ixo_oper_descr_ixo_statistics, o8 + o3 + o4 + o5 + o6 + o7},
        {ixo_oper_descr_ixo_subscription_info, "$9={SensorGroups}a($2){MissedCollections}a($2);" + o1 + o2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.d.named_text, c.text) << c.d.name;
        EXPECT_EQ(c.d.format, 1u);
        // The library name decides which version is expected: 2.0 for the output library and 1.2
        // for the oper library. A third name would fail the next check instead of passing as oper.
        const bool output = std::strcmp(c.d.library, "libixo_output_qob_descr.dll") == 0;
        EXPECT_TRUE(output || std::strcmp(c.d.library, "libixo_oper_qob_desc.dll") == 0) << c.d.name;
        EXPECT_EQ(c.d.major, output ? 2u : 1u) << c.d.name;
        EXPECT_EQ(c.d.minor, output ? 0u : 2u) << c.d.name;
        // The lookup must return the very same object, not an equal copy.
        EXPECT_EQ(ixo_record_descriptor(c.d.name), &c.d);
    }
    EXPECT_EQ(ixo_record_descriptor("val_prefix"), nullptr); // types 2 and 3 are not records of their own
    EXPECT_EQ(ixo_record_descriptor(nullptr), nullptr);
}

// Descriptors made from a good one with one flaw each. They live as long as
// the process, as the codec requires of descriptors.
struct Flawed {
    // Deques keep existing elements in place when more are added at the end. Descriptors point
    // into layouts, and layouts into subs and offsets, so containers that move their elements
    // would leave those pointers dangling.
    std::deque<qob_descriptor> descriptors;
    std::deque<qob_layout> layouts;
    std::deque<std::vector<uint64_t>> offsets;
    std::deque<std::vector<qob_layout_sub>> subs;

    // A copy of d whose layout and sub-type list can be changed.
    qob_descriptor &copy(const qob_descriptor &d, qob_layout **layout = nullptr)
    {
        // This copies the struct but not the arrays it points to. The offsets still belong to the
        // original, so a test must swap in a new list rather than write through that pointer; the
        // sub-type entries get their own copy next.
        layouts.push_back(*d.layout);
        subs.emplace_back(d.layout->subtypes, d.layout->subtypes + d.layout->n_subtypes);
        // Without this the new layout would still use the original entries, and edits made through
        // subs.back() would have no effect on the copy.
        layouts.back().subtypes = subs.back().data();
        descriptors.push_back(d);
        descriptors.back().layout = &layouts.back();
        if (layout) *layout = &layouts.back();
        return descriptors.back();
    }
    // Stores an offset list for as long as this object lives and returns its address, ready to be
    // put into a layout.
    const uint64_t *list(std::vector<uint64_t> v)
    {
        offsets.push_back(std::move(v));
        return offsets.back().data();
    }
};

TEST(Descriptors, ThatDisagreeAreRefused)
{
    static Flawed f; // never freed: the codec caches by address
    std::vector<std::pair<std::string, const qob_descriptor *>> cases;
    // Keeps the address, so d must be an element of f and not a temporary. The calls below pass
    // descriptors.back(), which means each add has to come before the next copy.
    const auto add = [&](std::string name, const qob_descriptor &d) { cases.emplace_back(std::move(name), &d); };
    const qob_descriptor &event = ixo_output_descr_ixo_event_def;
    qob_layout *layout = nullptr;

    f.copy(event).format = 2;
    add("format word other than 1", f.descriptors.back());
    f.copy(event).compact_text = "$6=Ds$H;";
    add("compact text not derived from the named text", f.descriptors.back());
    {
        qob_descriptor &d = f.copy(ixo_output_descr_val_string);
        // Both texts lose their closing ";", so the named text itself is malformed and the case
        // does not depend on just one of the two having changed.
        d.named_text = "$1={val_str}s";
        d.compact_text = "$1=s";
        add("malformed named text", d);
    }
    f.copy(event).named_text = nullptr;
    add("no named text", f.descriptors.back());
    f.copy(event).layout = nullptr;
    add("no layout", f.descriptors.back());
    f.copy(event, &layout);
    // The event text uses types 1 to 5, so four entries leave one of them without a layout.
    layout->n_subtypes = 4;
    add("a used type without sub-type entry", f.descriptors.back());
    f.copy(event, &layout);
    // Four members need five offsets, because the array change_list takes two: one for its count
    // and one for its pointer.
    layout->n_offsets = 4;
    add("one offset short", f.descriptors.back());
    f.copy(event, &layout);
    layout->offsets = f.list({0, 8, 16, 24, 20});
    add("offsets out of order", f.descriptors.back());
    f.copy(event, &layout);
    // The third offset belongs to the 64-bit timestamp, which needs a multiple of 8; 17 still lies
    // in rising order, so order is not what fails here.
    layout->offsets = f.list({0, 8, 17, 24, 32});
    add("misaligned offset", f.descriptors.back());
    f.copy(event, &layout);
    // The last member starts at offset 32, so a record of 32 bytes ends before it.
    layout->size = 32;
    add("record too small for its members", f.descriptors.back());
    f.copy(event, &layout);
    // 44 bytes do hold all members, since the last pointer ends at 40, but 44 is not a multiple of
    // the 8-byte alignment.
    layout->size = 44;
    add("size not a multiple of the alignment", f.descriptors.back());
    f.copy(event, &layout);
    f.subs.back()[0].type = 9;
    add("sub-type entry of a type the text lacks", f.descriptors.back());
    f.copy(event, &layout);
    f.subs.back()[1] = f.subs.back()[0];
    add("two entries for one type", f.descriptors.back());
    f.copy(event, &layout);
    f.subs.back()[2].size = 8; // counter_val_type cannot fit in 8 bytes
    add("sub-type too small for its union", f.descriptors.back());
    f.copy(event, &layout);
    // The last entry is for $5, three strings and an array, which needs five offsets by the same
    // count as the event itself.
    f.subs.back()[4].n_offsets = 4;
    add("sub-type with one offset short", f.descriptors.back());
    f.copy(event, &layout);
    // The count stays at five, so the null list cannot pass for a record that has no sub-types.
    layout->n_subtypes = 5;
    layout->subtypes = nullptr;
    add("no sub-type list", f.descriptors.back());

    // The smallest event: id 1, no description, timestamp 0 and no changes. Decoding it allocates
    // nothing, which is why the scratch record in the next check can be dropped without being
    // freed.
    const std::vector<uint8_t> item = ItemBuilder().header("ixo_event_def", 2, 0).u32(1).absent().u64(0).u32(0).bytes;
    ASSERT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), std::vector<uint64_t>(8).data(), &event),
              0); // the fixture fits the good descriptor
    for (const auto &[name, d] : cases) {
        SCOPED_TRACE(name);
        std::vector<uint64_t> record(8, 0);
        EXPECT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), record.data(), d),
                  static_cast<int32_t>(QOB_E_BAD_SCHEMA));
        void *buffer = nullptr;
        uint32_t len = 0;
        // The zeroed record would be a valid empty event, so the refusal must come from the
        // descriptor. The buffer has to stay null, as nothing here would free it.
        EXPECT_EQ(qob_encode(record.data(), d, &buffer, &len), static_cast<int32_t>(QOB_E_BAD_SCHEMA));
        EXPECT_EQ(buffer, nullptr);
    }
}

// The first use of a descriptor parses it; threads that race to that first
// use must all get the one parsed form.
TEST(Descriptors, FirstUseFromManyThreads)
{
    static Flawed f; // here: exact copies, new addresses the cache has not seen
    std::vector<const qob_descriptor *> copies;
    for (int i = 0; i < 4; ++i) copies.push_back(&f.copy(ixo_output_descr_ixo_event_def));
    // One event with one change, whose three strings are absent and which holds one data point:
    // value_type 5, the string "x" and timestamp 9. Reading "x" back therefore goes through both
    // nested arrays and the union.
    const std::vector<uint8_t> item = ItemBuilder()
                                          .header("ixo_event_def", 2, 0)
                                          .u32(1)
                                          .str("d")
                                          .u64(0)
                                          .u32(1)
                                          .absent()
                                          .absent()
                                          .absent()
                                          .u32(1)
                                          .u32(5)
                                          .str("x")
                                          .u64(9)
                                          .bytes;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so the threads share no counter and
    // need no lock.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // All threads take the copies in the same order, so they tend to meet at the first use
            // of each one.
            for (const qob_descriptor *d : copies)
                for (int i = 0; i < 50; ++i) {
                    // A fresh record for each round; its destructor frees the decoded strings and
                    // arrays through the same descriptor, so freeing runs concurrently too.
                    DecodedRecord out(*d);
                    // The order matters: the nested pointers may be followed only after decoding
                    // has returned 0.
                    if (qob_decode(item.data(), static_cast<uint32_t>(item.size()), out.get(), d) != 0 ||
                        std::strcmp(out.as<ixo_event_def>().change_list[0].data[0].value.value.stringdata.val_str,
                                    "x") != 0)
                        ++failures[static_cast<size_t>(t)];
                }
        });
    // The counters may be read only after every thread has been joined.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(KeyHash, IsTimes33PlusByteFromZero)
{
    EXPECT_EQ(qob_key_hash("1"), 49u);
    EXPECT_EQ(qob_key_hash(""), 0u);
    // By hand: 0 * 33 + 97 = 97, then 97 * 33 + 98 = 3299.
    EXPECT_EQ(qob_key_hash("ab"), 97u * 33 + 98);
    EXPECT_EQ(qob_key_hash("\xff"), 255u); // bytes count as unsigned
    // Wraps modulo 2^32: 33^7 * 'z' overflows 32 bits.
    uint64_t h = 0;
    // The expected value is computed in 64 bits and reduced at each step, so h * 33 cannot
    // overflow before the modulo is taken.
    for (char c : std::string("zzzzzzzz")) h = (h * 33 + static_cast<unsigned char>(c)) % (uint64_t{1} << 32);
    EXPECT_EQ(qob_key_hash("zzzzzzzz"), h);
    EXPECT_EQ(qob_key_hash(nullptr), 0u);
}

TEST(FetchString, FindsByHashAndKey)
{
    // "Aa" and "B@" share a hash: the key itself must match too.
    ASSERT_EQ(qob_key_hash("Aa"), qob_key_hash("B@"));
    // The shared hash is 2242: 65 * 33 + 97 for "Aa" and 66 * 33 + 64 for "B@". The last entry is
    // the opposite case: its key matches but its stored hash does not, so it must not be found.
    const qob_annotation table[] = {
        {qob_key_hash("Aa"), "Aa", "first"},
        {qob_key_hash("1"), "1", "val_string"},
        {7, "wrong hash", "never"},
    };
    const struct {
        const char *key;
        const char *text;
    } cases[] = {{"Aa", "first"},         {"1", "val_string"}, {"B@", nullptr},
                 {"wrong hash", nullptr}, {"", nullptr},       {"2", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // A start value that no text here has as its length, so a write on a miss would show.
        uint32_t length = 12345;
        const char *got = qob_fetch_string(c.key, table, 3, &length, nullptr, nullptr);
        if (!c.text) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(length, 12345u); // untouched on a miss
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.text);
        EXPECT_EQ(length, std::strlen(c.text));
    }
    // The count limits the search: "1" is the second entry, so it is missed with a count of 1 and
    // found with 2. These calls also show that the length pointer may be null.
    EXPECT_EQ(qob_fetch_string("1", table, 1, nullptr, nullptr, nullptr), nullptr); // only the first entry
    EXPECT_STREQ(qob_fetch_string("1", table, 2, nullptr, nullptr, nullptr), "val_string");
    EXPECT_EQ(qob_fetch_string(nullptr, table, 3, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(qob_fetch_string("1", nullptr, 3, nullptr, nullptr, nullptr), nullptr);
}

} // namespace

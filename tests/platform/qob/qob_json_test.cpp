// The JSON form of records: documents that are read and shown back in
// canonical form, documents refused with the message that names the member,
// and every sample record through JSON and back to the same item.
#include <gtest/gtest.h>

#include "ping_records.h"
#include "platform/qob/record_json.h"
#include "sample_records.h"

namespace {

// Reads json as a record of d and writes it back; the canonical text, or
// "refused: " and the error (the record must then be all zero).
std::string through_json(const qob_descriptor &d, std::string_view json)
{
    // One record serves both directions: the parser fills it, and the writer then reads the same
    // memory, so a value that went into the wrong member shows up in the canonical text.
    DecodedRecord record(d);
    // Filled in beforehand so that a refusal has to replace the text: a parser that left it alone
    // would give "refused: stale", and one that appended would give "refused: stale" with its
    // message stuck on behind. Either fails the exact comparison in the tables below.
    std::string error = "stale";
    if (!qob::record_from_json(json, d, record.get(), error)) {
        // A refusal may come late, after strings and list elements were already read, as with the
        // bad third point of a data list. This check holds the parser to undoing that work, so
        // that a caller never sees a half-filled record. The document is printed because the
        // helper is shared by many rows.
        EXPECT_TRUE(record.all_zero()) << json;
        return "refused: " + error;
    }
    // On success this receives the JSON; on failure record_to_json puts its error message here
    // instead, which is why the expectation prints it.
    std::string out;
    EXPECT_TRUE(qob::record_to_json(record.get(), d, out)) << out;
    return out;
}

// The comparison is of whole strings, so it fixes member order and spacing as well as values. A
// document with "timestamp" before "value" comes back with "value" first, because the output
// follows the descriptor and not the input. The largest timestamp, 18446744073709551615, would
// change if it passed through a double, so its unchanged return shows that integers stay integers.
// Members that were left out are written too: 0 for numbers, null for strings, [] for lists.
TEST(Json, AcceptedDocumentsInCanonicalForm)
{
    // Rows are independent of each other, since through_json makes a new record for each. The
    // descriptor is held by reference, so a row can name a compiled-in type or one of the ping
    // descriptors made in the tests.
    const struct {
        const qob_descriptor &d;
        const char *json, *canonical;
    } cases[] = {
        {ixo_output_descr_data_def, R"({"value": {"value_type": 3, "val_u64": 12345}, "timestamp": 1})",
         R"({"value":{"value_type":3,"val_u64":12345},"timestamp":1})"},
        {ixo_output_descr_data_def, R"({"timestamp": 2, "value": {"stringdata": {"val_str": "x"}, "value_type": 5}})",
         R"({"value":{"value_type":5,"stringdata":{"val_str":"x"}},"timestamp":2})"},
        // A missing arm member is its zero value.
        {ixo_output_descr_data_def, R"({"value": {"value_type": 5}})",
         R"({"value":{"value_type":5,"stringdata":{"val_str":null}},"timestamp":0})"},
        {ixo_output_descr_data_def,
         R"({"value": {"value_type": 19, "ip_prefix": {"prefix_type": 2, "ipv6_prefix": {"val_str": "::/0"}}}})",
         R"({"value":{"value_type":19,"ip_prefix":{"prefix_type":2,"ipv6_prefix":{"val_str":"::/0"}}},"timestamp":0})"},
        {ixo_output_descr_data_def, R"({"value": {"value_type": 4, "val_i64": -9223372036854775808}})",
         R"({"value":{"value_type":4,"val_i64":-9223372036854775808},"timestamp":0})"},
        {ixo_output_descr_data_def, R"({"value": {"value_type": 2, "val_i32": -2147483648}})",
         R"({"value":{"value_type":2,"val_i32":-2147483648},"timestamp":0})"},
        {ixo_output_descr_data_def, R"({"value": {"value_type": 0}, "timestamp": 18446744073709551615})",
         R"({"value":{"value_type":0,"not_set":0},"timestamp":18446744073709551615})"},
        // Missing members are zero, absent or empty.
        {ixo_output_descr_ixo_event_def, "{}",
         R"({"EventId":0,"change_description":null,"timestamp":0,"change_list":[]})"},
        {ixo_output_descr_ixo_event_def,
         R"({"EventId": 4294967295, "change_description": "é \"q\"", "change_list": [
              {"sensor_path": "p", "sensor_path_tags": "", "data": [
                 {"value": {"value_type": 1, "val_u32": 7}, "timestamp": 3},
                 {"value": {"value_type": 14, "val_ip_version": 2}}]},
              {}]})",
         R"({"EventId":4294967295,"change_description":"é \"q\"","timestamp":0,"change_list":[)"
         R"({"sensor_path":"p","sensor_path_tags":"","sensor_path_message":null,"data":[)"
         R"({"value":{"value_type":1,"val_u32":7},"timestamp":3},{"value":{"value_type":14,"val_ip_version":2},"timestamp":0}]},)"
         R"({"sensor_path":null,"sensor_path_tags":null,"sensor_path_message":null,"data":[]}]})"},
        {ixo_oper_descr_detector_statistics, R"({"DetectorState": [2, 1, 0, 4294967295]})",
         R"({"DetectorState":[2,1,0,4294967295]})"},
        {ixo_oper_descr_ixo_sensor_paths, R"({"IsImplicitlyAdded": 255, "SensorPath": null})",
         R"({"SensorPath":null,"Cadence":0,"IsImplicitlyAdded":255,"SubscriptionId":0})"},
        {ping_request_descriptor, R"({"protocol": 3, "addr": {"family": 4, "address": "10.0.0.1"}, "vrfname": "v"})",
         R"({"id":0,"protocol":3,"addr":{"family":4,"address":"10.0.0.1"},"vrfname":"v","pkt_count":0,)"
         R"("pkt_size":0,"pkt_timeout":0,"delay":0})"},
        {ping_request_descriptor, R"({"addr": {"family": 6, "address": "2001:db8::1"}})",
         R"({"id":0,"protocol":0,"addr":{"family":6,"address":"2001:db8::1"},"vrfname":null,"pkt_count":0,)"
         R"("pkt_size":0,"pkt_timeout":0,"delay":0})"},
        {ping_request_descriptor, R"({"addr": {"family": 0}})",
         R"({"id":0,"protocol":0,"addr":{"family":0},"vrfname":null,"pkt_count":0,"pkt_size":0,"pkt_timeout":0,)"
         R"("delay":0})"},
        {ping_response_descriptor, R"({"completed": true, "max_rtt": 9})",
         R"({"id":0,"tx_pkts":0,"rx_pkts":0,"min_rtt":0,"avg_rtt":0,"max_rtt":9,"completed":true})"},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the input is
    // printed to tell them apart.
    for (const auto &c : cases) EXPECT_EQ(through_json(c.d, c.json), c.canonical) << c.json;
}

// The message starts with the path to the fault: member names joined by dots, list positions in
// brackets from 0. A third data point in the first change_list entry is therefore
// change_list[0].data[2]. When the fault is the document itself there is no path, and the name of
// the descriptor's type stands there, as in "ixo_event_def: expected an object".
TEST(Json, RefusedDocumentsNameTheMember)
{
    const qob_descriptor &event = ixo_output_descr_ixo_event_def;
    const qob_descriptor &point = ixo_output_descr_data_def;
    // Two valid points without the list's own brackets, to be spliced in front of a faulty one.
    // They move the fault to index 2, and the second holds a string, so the refusal happens when
    // the record already has contents to give up.
    const std::string points =
        R"({"value": {"value_type": 1}}, {"value": {"value_type": 5, "stringdata": {"val_str": "s"}}})";
    // The json member is a std::string because some rows are put together at run time. The last
    // row also fixes an order of checks: its 100 nested lists are not an object either, yet the
    // expected message is the one about depth, so the limit of 64 is applied before the document
    // is compared with the descriptor.
    const struct {
        const qob_descriptor &d;
        std::string json;
        const char *error;
    } cases[] = {
        {event,
         R"({"change_list": [{"sensor_path": "p", "data": [)" + points + R"(, {"value": {"value_type": 25}}]}]})",
         "change_list[0].data[2].value: unknown discriminator 25 of value_type"},
        {event, R"({"bogus": 1})", "bogus: unknown member"},
        {event, R"({"change_list": [{}, {"sensor_pathx": "a"}]})", "change_list[1].sensor_pathx: unknown member"},
        {event, R"({"EventId": "5"})", "EventId: expected an integer"},
        {event, R"({"EventId": 1.5})", "EventId: expected an integer"},
        {event, R"({"EventId": 1.0})", "EventId: expected an integer"},
        {event, R"({"EventId": null})", "EventId: expected an integer"},
        {event, R"({"EventId": 4294967296})", "EventId: 4294967296 is out of range 0..4294967295"},
        {event, R"({"EventId": -1})", "EventId: -1 is out of range 0..4294967295"},
        {event, R"({"timestamp": -1})", "timestamp: -1 is out of range 0..18446744073709551615"},
        {event, R"({"change_description": 5})", "change_description: expected a string or null"},
        {event, R"({"change_description": "a\u0000b"})", "change_description: embedded NUL"},
        {event, R"({"change_list": {}})", "change_list: expected a list"},
        {event, R"({"change_list": null})", "change_list: expected a list"},
        {event, R"({"change_list": [5]})", "change_list[0]: expected an object"},
        {event, "[]", "ixo_event_def: expected an object"},
        {point, R"({"value": {"value_type": 2, "val_i32": 2147483648}})",
         "value.val_i32: 2147483648 is out of range -2147483648..2147483647"},
        {point, R"({"value": {"value_type": 4, "val_i64": 9223372036854775808}})",
         "value.val_i64: 9223372036854775808 is out of range -9223372036854775808..9223372036854775807"},
        {point, R"({"value": {"val_u64": 1}})", "value: missing discriminator value_type"},
        {point, R"({"timestamp": 1})", "value: missing discriminator value_type"},
        {point, R"({"value": {"value_type": "3"}})", "value.value_type: expected an integer"},
        {point, R"({"value": {"value_type": 3, "val_u32": 1}})",
         "value.val_u32: arm member does not match value_type 3"},
        {point, R"({"value": {"value_type": 19, "ip_prefix": {"prefix_type": 3}}})",
         "value.ip_prefix: unknown discriminator 3 of prefix_type"},
        {point, R"({"value": {"value_type": 19}})", "value.ip_prefix: missing discriminator prefix_type"},
        {point, R"({"value": {"value_type": 19, "ip_prefix": {"prefix_type": 1, "ipv6_prefix": {"val_str": "x"}}}})",
         "value.ip_prefix.ipv6_prefix: arm member does not match prefix_type 1"},
        {point, R"({"value": {"value_type": 5, "stringdata": "x"}})", "value.stringdata: expected an object"},
        {ixo_oper_descr_detector_statistics, R"({"DetectorState": [1, 2, 3]})",
         "DetectorState: expected a list of 4 integers"},
        {ixo_oper_descr_tuner_statistics, R"({"SysCpuStae": [1, 2, 3, -1]})",
         "SysCpuStae[3]: -1 is out of range 0..4294967295"},
        {ixo_oper_descr_tuner_statistics, R"({"TunerState": 256})", "TunerState: 256 is out of range 0..255"},
        {ixo_oper_descr_ixo_statistics, R"({"InputStats": {"TotalBytesSent": true}})",
         "InputStats.TotalBytesSent: expected an integer"},
        {ixo_oper_descr_ixo_subscription_info, R"({"MissedCollections": [{"SensorPaths": [{"Cadence": -5}]}]})",
         "MissedCollections[0].SensorPaths[0].Cadence: -5 is out of range 0..4294967295"},
        {ping_response_descriptor, R"({"completed": 1})", "completed: expected true or false"},
        {ping_request_descriptor, R"({"addr": {"family": 4, "address": "::1"}})", "addr.address: not an IPv4 address"},
        {ping_request_descriptor, R"({"addr": {"family": 6, "address": "10.0.0.1"}})",
         "addr.address: not an IPv6 address"},
        {ping_request_descriptor, R"({"addr": {"family": 5}})", "addr.family: unknown address family 5"},
        {ping_request_descriptor, R"({"addr": {"family": 4}})", "addr.address: expected a string"},
        {ping_request_descriptor, R"({"addr": {"family": 0, "address": "1.2.3.4"}})",
         "addr.address: family 0 has no address"},
        {ping_request_descriptor, R"({"addr": {"fam": 4}})", "addr.fam: unknown member"},
        {ping_request_descriptor, R"({"addr": {}})", "addr: missing family"},
        {ping_request_descriptor, R"({"addr": "10.0.0.1"})", "addr: expected an object"},
        {event, R"({"EventId": 1, "EventId": 2})", "JSON: repeated member \"EventId\""},
        {event, R"({"change_list": [{"data": [{"timestamp": 1, "timestamp": 1}]}]})",
         "JSON: repeated member \"timestamp\""},
        {event, std::string(100, '[') + std::string(100, ']'), "JSON: nesting deeper than 64 levels"},
    };
    // The full message is compared, so both the path and the wording after it are fixed; changing
    // a message in the parser means changing its row here. A document that is wrongly accepted
    // fails too, since its canonical text lacks the "refused: " prefix.
    for (const auto &c : cases) EXPECT_EQ(through_json(c.d, c.json), std::string("refused: ") + c.error) << c.json;
}

// Only the start of the message is compared, because the rest is the JSON library's wording and
// may change with the library.
TEST(Json, SyntaxErrorsComeFromTheParser)
{
    // In order: an object that is never closed, an empty text, a comma after the last member, a
    // byte that is not valid UTF-8 inside a string, and a second value after a complete document.
    for (const char *json : {"{", "", "{\"EventId\": 1,}", "{\"change_description\": \"\xff\"}", "{} {}"}) {
        const std::string got = through_json(ixo_output_descr_ixo_event_def, json);
        // With a start position of 0, rfind can match only at the very beginning, so it gives 0
        // for a text with this prefix and npos for anything else, such as the canonical text of an
        // accepted document.
        EXPECT_EQ(got.rfind("refused: JSON: ", 0), 0u) << json << " gave " << got;
    }
}

// Repeated names are fine in separate objects.
TEST(Json, SameNameInSiblingObjectsIsNotRepeated)
{
    // The check for repeated names has to start afresh for each object. With one set of names for
    // the whole document, the second "SensorGroupName" would be refused like the repeated
    // "EventId" above.
    EXPECT_EQ(through_json(ixo_oper_descr_ixo_subscription_info,
                           R"({"SensorGroups": [{"SensorGroupName": "a"}, {"SensorGroupName": "b"}]})"),
              R"({"SensorGroups":[{"SensorGroupName":"a","SensorPaths":[]},{"SensorGroupName":"b","SensorPaths":[]}],)"
              R"("MissedCollections":[]})");
}

// Goes from record to JSON to a second record, and compares the two as items. The ASSERTs end the
// whole test at the first sample that cannot be converted, and the trace names that sample.
TEST(Json, EverySampleRecordRoundTrips)
{
    for (const SampleRecord &c : sample_records()) {
        SCOPED_TRACE(c.name);
        std::string json;
        // If this fails, json holds the error message and not a document, so printing it gives the
        // reason.
        ASSERT_TRUE(qob::record_to_json(c.record, *c.descriptor, json, 2)) << json;
        DecodedRecord back(*c.descriptor);
        std::string error;
        ASSERT_TRUE(qob::record_from_json(json, *c.descriptor, back.get(), error)) << error << "\n" << json;
        // The records cannot be compared directly: they hold pointers, and the strings and lists
        // of the second one lie at other addresses. Encoding follows the pointers, so equal bytes
        // mean equal contents.
        EXPECT_EQ(encode(*c.descriptor, back.get()), encode(*c.descriptor, c.record));
    }
}

// Counterpart of the refusals in parsing: a record built in memory can be in a state that no
// document describes, and the writer has to report it and not show part of it.
TEST(Json, RecordsWithoutAFormAreNotShown)
{
    // Everything else is zero, so the discriminator 20, which selects no arm, is the only thing to
    // object to.
    data_def no_arm{};
    no_arm.value.value_type = 20;
    // The members are three absent strings, a data count of 2 and a null data pointer. A writer
    // that trusted the count would read two elements through the null pointer.
    change_list_def count_without_data{nullptr, nullptr, nullptr, 2, nullptr};
    // Shared by both calls on purpose: the second exact comparison holds only if the writer
    // replaces the first message and does not append to it.
    std::string out;
    EXPECT_FALSE(qob::record_to_json(&no_arm, ixo_output_descr_data_def, out));
    EXPECT_EQ(out, "value: unknown discriminator 20 of value_type");
    EXPECT_FALSE(qob::record_to_json(&count_without_data, ixo_output_descr_change_list_def, out));
    EXPECT_EQ(out, "data: count without elements");
}

// Writing is more lenient than reading: the byte 0xFF is refused in a document but does not stop a
// record from being shown. Such a text does not survive the way back, since the replacement
// character is then read as ordinary text.
TEST(Json, TextsThatAreNotUtf8AreShownReplaced)
{
    // The member is a plain char pointer, hence the cast; the literal must only be read, never
    // written through it.
    val_string s{const_cast<char *>("a\xff")};
    std::string out;
    ASSERT_TRUE(qob::record_to_json(&s, ixo_output_descr_val_string, out));
    // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8. The valid "a" before the
    // bad byte is kept.
    EXPECT_EQ(out, "{\"val_str\":\"a\xef\xbf\xbd\"}");
}

} // namespace

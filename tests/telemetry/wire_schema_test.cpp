// The wire readers' field table (telemetry/wire_schema.h) against the
// descriptors protoc-c generates from telemetry.proto: every field of the
// four messages, by name, with its number and the wire type of its declared
// type, none left out; and each tag as the shortest varint of its key, the
// form protobuf-c packs.
#include <gtest/gtest.h>

#include <string>

#include "telemetry/telemetry.pb-c.h"
#include "telemetry/wire_schema.h"
#include "wire_cases.h"

namespace {

using namespace telemetry_wire::schema;

// The declared type of a generated descriptor field is turned here into the wire type the schema
// table should give it. The rows below tie a descriptor and a field name to a schema constant, and
// both tests walk them. The first looks each name up in its descriptor and then counts the rows of
// each message, so a field added to the proto without a row fails. The second packs each row's
// number and wire type independently and compares the bytes with the schema's tag.
Wire wire_of(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_DOUBLE:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_SFIXED64: return kFixed64;
    case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_SFIXED32: return kFixed32;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE: return kLength;
    // Only the type is looked at, not the label: a packed repeated integer would come out as a
    // varint here, though it travels as a length-delimited field.
    default: return kVarint; // the integers, bool and enums
    }
}

struct Row {
    const ProtobufCMessageDescriptor *message;
    const char *name;
    Field field;
};

const ProtobufCMessageDescriptor *const kTelemetry = &telemetry__telemetry__descriptor;
const ProtobufCMessageDescriptor *const kNode = &telemetry__telemetry_field__descriptor;
const ProtobufCMessageDescriptor *const kTable = &telemetry__telemetry_gpbtable__descriptor;
const ProtobufCMessageDescriptor *const kGpbRow = &telemetry__telemetry_row_gpb__descriptor;

// One row per field: the completeness check counts rows, so a field listed twice could hide one
// left out. Names are spelled as in the proto, hence "delete" beside node::deleted, as delete is a
// C++ keyword.
const Row kRows[] = {
    {kTelemetry, "node_id_str", message::node_id_str},
    {kTelemetry, "subscription_id_str", message::subscription_id_str},
    {kTelemetry, "encoding_path", message::encoding_path},
    {kTelemetry, "model_version", message::model_version},
    {kTelemetry, "collection_id", message::collection_id},
    {kTelemetry, "collection_start_time", message::collection_start_time},
    {kTelemetry, "msg_timestamp", message::msg_timestamp},
    {kTelemetry, "data_gpbkv", message::data_gpbkv},
    {kTelemetry, "data_gpb", message::data_gpb},
    {kTelemetry, "collection_end_time", message::collection_end_time},
    {kNode, "timestamp", node::timestamp},
    {kNode, "name", node::name},
    {kNode, "bytes_value", node::bytes_value},
    {kNode, "string_value", node::string_value},
    {kNode, "bool_value", node::bool_value},
    {kNode, "uint32_value", node::uint32_value},
    {kNode, "uint64_value", node::uint64_value},
    {kNode, "sint32_value", node::sint32_value},
    {kNode, "sint64_value", node::sint64_value},
    {kNode, "double_value", node::double_value},
    {kNode, "float_value", node::float_value},
    {kNode, "fields", node::fields},
    {kNode, "delete", node::deleted},
    {kTable, "row", gpb_table::row},
    {kGpbRow, "timestamp", gpb_row::timestamp},
    {kGpbRow, "keys", gpb_row::keys},
    {kGpbRow, "content", gpb_row::content},
};

TEST(WireSchema, EveryFieldIsTheDescriptors)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(row.message->name) + "." + row.name);
        const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field_by_name(row.message, row.name);
        // Ends the whole test at an unknown name, since f is dereferenced next.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->id, row.field.number);
        EXPECT_EQ(wire_of(f->type), row.field.wire);
    }
    for (const ProtobufCMessageDescriptor *d : {kTelemetry, kNode, kTable, kGpbRow}) {
        unsigned listed = 0;
        // Descriptors are matched by address, and each match adds 1: kGpbRow reaches 3.
        for (const Row &row : kRows) listed += row.message == d;
        EXPECT_EQ(listed, d->n_fields) << d->name;
    }
}

TEST(WireSchema, TagsAreTheShortestVarintOfTheKey)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        // The cast carries the wire type over by value, so both enums must number the types alike.
        const wirecase::Bytes packed = wirecase::tag(row.field.number, static_cast<wirecase::Wire>(row.field.wire));
        // Must hold before the loop below indexes both tags by the packed size. Field 15 still
        // fits one byte; field 16 as a varint has key 128, packed as 0x80 0x01.
        ASSERT_EQ(row.field.tag_size(), packed.size());
        EXPECT_EQ(row.field.tag(), static_cast<uint8_t>(packed[0]));
        for (unsigned i = 0; i < packed.size(); ++i) EXPECT_EQ(row.field.tag_byte(i), static_cast<uint8_t>(packed[i]));
    }
}

} // namespace

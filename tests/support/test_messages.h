// Test support: real telemetry.Telemetry messages built with the generated
// protobuf-c bindings and packed to bytes, so that tests feed the decoder
// exactly what production feeds it; and capture of what a call prints on
// standard output or standard error.
//
// A Field is a plain value tree (name, at most one typed value, children);
// pack() turns a Message of such trees into protobuf-c structures only for the
// time of packing. An empty name is a field sent without a name (it unpacks
// as the empty text).
#ifndef IXO_TEST_MESSAGES_H
#define IXO_TEST_MESSAGES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/kvgpb_decoder.h"

namespace ixotest {

struct Field {
    std::string name;
    int value_case = 0; // the typed_value case: the number of the member that is set, 0 for none
    std::string text;   // string_value or bytes_value
    bool bool_value = false;
    uint32_t uint32_value = 0;
    uint64_t uint64_value = 0;
    int32_t sint32_value = 0;
    int64_t sint64_value = 0;
    double double_value = 0;
    float float_value = 0;
    uint64_t timestamp = 0; // the field's own timestamp, which no reader uses
    std::vector<Field> children;
};

// Leaves, one per value member; novalue() leaves the oneof unset.
Field novalue(std::string name);
Field bytes(std::string name, std::string value);
Field str(std::string name, std::string value);
Field boolean(std::string name, bool value);
Field u32(std::string name, uint32_t value);
Field u64(std::string name, uint64_t value);
Field s32(std::string name, int32_t value);
Field s64(std::string name, int64_t value);
Field f64(std::string name, double value);
Field f32(std::string name, float value);

// A container with the given children.
Field node(std::string name, std::vector<Field> children);
// A GPB-KV row: a nameless node whose children are given as they are, in order
// (usually keys(...) and content(...)).
Field row(std::vector<Field> children);
Field keys(std::vector<Field> children);
Field content(std::vector<Field> children);
// The usual row: a "keys" child, then a "content" child.
Field keyed_row(std::vector<Field> key_fields, std::vector<Field> content_fields);

struct Message {
    std::string encoding_path;
    uint64_t collection_id = 0;
    uint64_t msg_timestamp = 0;
    std::vector<Field> rows; // data_gpbkv
    uint64_t collection_start_time = 0;
    uint64_t collection_end_time = 0;
};

std::vector<uint8_t> pack(const Message &message);
// Packs the message and hands the bytes to ixo_kvgpb_decode. Inline, so that
// test programs that link no engine (libkorvun's) can use this file.
inline void decode(ixo_ctx *ctx, const Message &message)
{
    const std::vector<uint8_t> packed = pack(message);
    ixo_kvgpb_decode(ctx, static_cast<int32_t>(packed.size()), packed.data());
}

// What fn wrote on standard output (or standard error) while it ran.
std::string capture_stdout(const std::function<void()> &fn);
std::string capture_stderr(const std::function<void()> &fn);

} // namespace ixotest

#endif

// Builds protobuf-c message trees from test Field trees, packs them, and
// captures output written to a file descriptor during a call.
#include "test_messages.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <stdexcept>

#include "telemetry/telemetry.pb-c.h"

namespace ixotest {

namespace {

// Sets the name and the case alone; the caller must fill the member that matches the case, since
// PbTree::build reads no other.
Field leaf(std::string name, int value_case)
{
    Field f;
    f.name = std::move(name);
    f.value_case = value_case;
    return f;
}

// Owns the protobuf-c structures of one message while it is packed. Texts are
// not copied: they point into the Field tree, which outlives the packing.
class PbTree {
  public:
    // Converts a field and, through children, everything below it. The returned pointer belongs to
    // this tree and is valid as long as the tree lives.
    Telemetry__TelemetryField *build(const Field &f)
    {
        // This reference is held across the recursion below, which adds more nodes to the same
        // deque.
        Telemetry__TelemetryField &pb = nodes_.emplace_back();
        telemetry__telemetry_field__init(&pb);
        pb.name = const_cast<char *>(f.name.c_str());
        pb.timestamp = f.timestamp;
        // The typed values share a union in protobuf-c, and this case tells the packer which
        // member to read, so the switch must fill exactly that one.
        pb.typed_value_case = static_cast<Telemetry__TelemetryField__TypedValueCase>(f.value_case);
        switch (f.value_case) {
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET: break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE:
            // Bytes carry their length, so embedded zero bytes survive. A string value is passed
            // as a C string and ends at its first zero byte.
            pb.bytes_value.len = f.text.size();
            pb.bytes_value.data = reinterpret_cast<uint8_t *>(const_cast<char *>(f.text.data()));
            break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
            pb.string_value = const_cast<char *>(f.text.c_str());
            break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE: pb.bool_value = f.bool_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: pb.uint32_value = f.uint32_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: pb.uint64_value = f.uint64_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE: pb.sint32_value = f.sint32_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: pb.sint64_value = f.sint64_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: pb.double_value = f.double_value; break;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: pb.float_value = f.float_value; break;
        default: throw std::invalid_argument("unknown value case");
        }
        pb.fields = children(f.children);
        pb.n_fields = f.children.size();
        return &pb;
    }

    // Builds one child array, calling build for each field. An empty list gives null, matching the
    // count of 0 that the callers set beside it.
    Telemetry__TelemetryField **children(const std::vector<Field> &fields)
    {
        if (fields.empty()) return nullptr;
        std::vector<Telemetry__TelemetryField *> &array = arrays_.emplace_back();
        for (const Field &c : fields) array.push_back(build(c));
        // Taken after the last push_back, because the array may move while it grows.
        return array.data();
    }

  private:
    // deques: adding an element never moves the ones already handed out.
    std::deque<Telemetry__TelemetryField> nodes_;
    // Nested calls append their own arrays while an outer one is still being filled, so the outer
    // reference has to stay valid.
    std::deque<std::vector<Telemetry__TelemetryField *>> arrays_;
};

// Redirects the descriptor and not the stream, so output that bypasses stdio is captured too. The
// stream must be the one that writes to fd, as its buffer is flushed around the switch.
std::string capture_fd(int fd, FILE *stream, const std::function<void()> &fn)
{
    // Sends text buffered before the call to its real destination; otherwise it would turn up in
    // the capture.
    std::fflush(stream);
    FILE *sink = std::tmpfile();
    if (!sink) throw std::runtime_error("tmpfile failed");
    const int saved = dup(fd);
    if (saved < 0 || dup2(fileno(sink), fd) < 0) throw std::runtime_error("dup failed");
    try {
        fn();
    } catch (...) {
        // The same restoring as on the normal path, so that a throwing fn does not leave the
        // descriptor redirected. The captured text is dropped.
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
        std::fclose(sink);
        throw;
    }
    // Must come before the descriptor is restored, or text still in the buffer would miss the
    // sink.
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with the sink, so after the call it stands
    // behind the written text.
    std::rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    std::fclose(sink);
    return out;
}

} // namespace

Field novalue(std::string name) { return leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET); }

Field bytes(std::string name, std::string value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE);
    f.text = std::move(value);
    return f;
}

Field str(std::string name, std::string value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE);
    f.text = std::move(value);
    return f;
}

Field boolean(std::string name, bool value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE);
    f.bool_value = value;
    return f;
}

Field u32(std::string name, uint32_t value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE);
    f.uint32_value = value;
    return f;
}

Field u64(std::string name, uint64_t value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE);
    f.uint64_value = value;
    return f;
}

Field s32(std::string name, int32_t value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE);
    f.sint32_value = value;
    return f;
}

Field s64(std::string name, int64_t value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE);
    f.sint64_value = value;
    return f;
}

Field f64(std::string name, double value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE);
    f.double_value = value;
    return f;
}

Field f32(std::string name, float value)
{
    Field f = leaf(std::move(name), TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE);
    f.float_value = value;
    return f;
}

// Sets no value case, so the field keeps the default of Field.
Field node(std::string name, std::vector<Field> children)
{
    Field f;
    f.name = std::move(name);
    f.children = std::move(children);
    return f;
}

Field row(std::vector<Field> children) { return node("", std::move(children)); }
Field keys(std::vector<Field> children) { return node("keys", std::move(children)); }
Field content(std::vector<Field> children) { return node("content", std::move(children)); }

// Gives an unnamed field with two children, "keys" and "content" in that order, each holding the
// fields passed for it.
Field keyed_row(std::vector<Field> key_fields, std::vector<Field> content_fields)
{
    return row({keys(std::move(key_fields)), content(std::move(content_fields))});
}

std::vector<uint8_t> pack(const Message &message)
{
    // Owns the structures that pb points to, so it has to live until the packing below is done.
    // The texts stay in message.
    PbTree tree;
    Telemetry__Telemetry pb;
    telemetry__telemetry__init(&pb);
    pb.encoding_path = const_cast<char *>(message.encoding_path.c_str());
    pb.collection_id = message.collection_id;
    pb.msg_timestamp = message.msg_timestamp;
    pb.collection_start_time = message.collection_start_time;
    pb.collection_end_time = message.collection_end_time;
    pb.data_gpbkv = tree.children(message.rows);
    pb.n_data_gpbkv = message.rows.size();
    // The packer writes into the buffer without being told its size, so the buffer is sized from
    // the finished message, after all fields are set.
    std::vector<uint8_t> out(telemetry__telemetry__get_packed_size(&pb));
    const size_t written = telemetry__telemetry__pack(&pb, out.data());
    if (written != out.size()) throw std::runtime_error("packed size mismatch");
    return out;
}

std::string capture_stdout(const std::function<void()> &fn) { return capture_fd(STDOUT_FILENO, stdout, fn); }
std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(STDERR_FILENO, stderr, fn); }

} // namespace ixotest

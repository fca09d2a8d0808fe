// The field printer's value texts and cuts, and the tree printer's layout.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "telemetry/field_printer.h"
#include "test_messages.h"

namespace {

using namespace ixotest;

// One field as the runtime unpacks it: the only row of a packed message.
struct Unpacked {
    explicit Unpacked(const Field &f)
    {
        // The packed bytes can go when the constructor ends, because protobuf-c copies strings and
        // bytes out of its input while unpacking. A null allocator picks the default one, and the
        // destructor must free with that same choice.
        auto bytes = pack(Message{"p", 0, 0, {f}});
        msg = telemetry__telemetry__unpack(nullptr, bytes.size(), bytes.data());
    }
    ~Unpacked() { telemetry__telemetry__free_unpacked(msg, nullptr); }
    // Borrowed from msg, so valid only while this object lives; it relies on the unpack having
    // succeeded and given one row.
    const Telemetry__TelemetryField *field() const { return msg->data_gpbkv[0]; }
    Telemetry__Telemetry *msg;
};

std::string value_text(const Field &f)
{
    Unpacked u(f);
    char buf[512];
    const int n = tel_field_value_to_readable_string(u.field(), buf, sizeof buf);
    // The returned length equals the written text only while that text fits in buf, so cases here
    // must stay under 512 bytes.
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

TEST(FieldPrinter, ValueTextByCase)
{
    // "50%s" must come out untouched, which shows that a string value is not used as a format.
    const struct {
        Field field;
        const char *text;
    } cases[] = {
        {novalue("n"), "<type not set>"},
        {bytes("b", "abc"), "<3 bytes buf>"},
        {str("s", "50%s"), "50%s"},
        {boolean("t", true), "true"},
        {boolean("f", false), "false"},
        {u32("u", 4294967295u), "4294967295"},
        {u64("u", 18446744073709551615ull), "18446744073709551615"},
        {s32("s", -1), "-1"},
        {s64("s", INT64_MIN), "-9223372036854775808"},
        {f64("d", 1.5), "1.500000"},
        {f32("f", 0.25f), "0.250000"},
        {f64("d", -INFINITY), "-inf"},
    };
    for (const auto &c : cases) EXPECT_EQ(value_text(c.field), c.text) << c.text;
}

TEST(FieldPrinter, UnknownCaseIsNamed)
{
    Unpacked u(u32("x", 1));
    auto *f = const_cast<Telemetry__TelemetryField *>(u.field());
    // Set after unpacking, since the bindings' own builders give no case 13. The field starts as a
    // uint32 because protobuf-c frees a oneof member by its case: a string would leak once the
    // case is changed.
    f->typed_value_case = static_cast<Telemetry__TelemetryField__TypedValueCase>(13);
    char buf[64];
    tel_field_value_to_readable_string(f, buf, sizeof buf);
    EXPECT_STREQ(buf, "<unknown type 13>");
}

TEST(FieldPrinter, CutTextReportsTheWholeLength)
{
    Unpacked u(str("s", std::string(300, 'v')));
    char buf[8] = "xxxxxxx";
    // As with snprintf, the result is the uncut length: 300, though 8 bytes hold only seven
    // characters and the terminator.
    EXPECT_EQ(tel_field_value_to_readable_string(u.field(), buf, sizeof buf), 300);
    EXPECT_STREQ(buf, "vvvvvvv");
    EXPECT_EQ(tel_field_value_to_readable_string(u.field(), buf, 0), 300);
    EXPECT_STREQ(buf, "vvvvvvv"); // size 0 writes nothing
}

TEST(FieldPrinter, TreeLayout)
{
    Field deep = u32("leaf", 7);
    // Wraps from the inside out, so l0 ends up outermost, one level below the row, and the leaf
    // sits at level 8.
    for (int i = 6; i >= 0; --i) deep = node("l" + std::to_string(i), {deep});
    Unpacked u(row({deep, str("", "x"), novalue(""), str("long", std::string(300, 'z'))}));
    const std::string out = capture_stdout([&] { print_field_structure(u.field()); });
    const std::string ten(10, ' ');
    // Indentation is two spaces a level up to ten: l4 at level 5 reaches ten, and l5, l6 and the
    // leaf stay there. The 300-character value is cut to 255.
    EXPECT_EQ(out, ":\n  l0:\n    l1:\n      l2:\n        l3:\n" + ten + "l4:\n" + ten + "l5:\n" + ten + "l6:\n" + ten +
                       "leaf: 7\n  : x\n  :\n  long: " + std::string(255, 'z') + "\n");
}

TEST(FieldPrinter, NodeWithValueAndChildrenPrintsBoth)
{
    Field f = u32("parent", 1);
    f.children = {u32("child", 2)};
    Unpacked u(f);
    // The starting indent counts levels, not spaces: 1 gives two spaces, and the child at 2 gets
    // four.
    EXPECT_EQ(capture_stdout([&] { print_field_structure_indent(u.field(), 1); }), "  parent: 1\n    child: 2\n");
}

} // namespace

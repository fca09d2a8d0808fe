// The event display's views on records the codec would never produce from a
// published item (a value type beyond the schema's arms, a count without an
// array), and the list wrapping, read from standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/event_views.h"

namespace {

using ixo_commands::DataView;

// Builds event records by hand, prints them with print_event and compares the captured standard
// output with the expected text character by character. point makes one data item from a type and
// raw bits, event_with hangs a vector of items on one change list and one event, and shown does
// the capture. The records hold plain pointers to the test's own vector and change list, so both
// have to outlive the calls to shown. main fixes the time zone before the tests run, because the
// expected dates are literal text.
std::string shown(const ixo_event_def &event, DataView view)
{
    testing::internal::CaptureStdout();
    ixo_commands::print_event(event, view);
    return testing::internal::GetCapturedStdout();
}

// The bits go in through val_u64 whatever value_type says, so a type can be paired with a payload
// no arm was written for.
data_def point(uint32_t value_type, uint64_t bits, uint64_t timestamp)
{
    data_def d{};
    d.value.value_type = value_type;
    d.value.value.val_u64 = bits;
    d.timestamp = timestamp;
    return d;
}

// The event keeps the addresses of change and of the vector's storage, so growing points
// afterwards would leave change.data dangling.
ixo_event_def event_with(std::vector<data_def> &points, change_list_def &change)
{
    change = change_list_def{};
    change.data_count = static_cast<uint32_t>(points.size());
    change.data = points.data();
    ixo_event_def e{};
    e.EventId = 7;
    e.change_list_count = 1;
    e.change_list = &change;
    return e;
}

// Matches the event from event_with: id 7, one change list, and N.A for what is left zero.
const std::string kHeader = " Event Id             : 7\n Timestamp            : N.A\n Description          : N.A\n"
                            " Number of Sensor paths : 1\n    Sensor Path      : N.A\n    Sensor Path Tags : N.A\n"
                            "    Message          : N.A\n";

TEST(EventViews, ValueTypesBeyondTheSchemaShowNoValue)
{
    // Payloads 5 and 6 are non-zero, so a value printed despite its unknown type would show up.
    std::vector<data_def> points{point(20, 5, 0), point(4294967295u, 6, 0)};
    change_list_def change;
    const ixo_event_def e = event_with(points, change);
    EXPECT_EQ(shown(e, DataView::table),
              kHeader + "        Number of entries in list: 2\n"
                        "        |----------------------------------------------------------------|\n"
                        "        |                     Timestamp |                          Value |\n"
                        "        |----------------------------------------------------------------|\n"
                        "        |                           N.A :                                |\n"
                        "        |                           N.A :                                |\n"
                        "        |----------------------------------------------------------------|\n");
    EXPECT_EQ(shown(e, DataView::list), kHeader + "        Number of entries in list: 2\n"
                                                  "        Value : [  ,  , ]\n"
                                                  "        First Timestamp : N.A [0]\n"
                                                  "        Last Timestamp  : N.A [0]\n\n");
}

// The list wraps after the item that brings the printed count to 56 or more.
TEST(EventViews, ValueListWrapsAtFiftySixCharacters)
{
    // Seven items make 7 * 8 = 56, so the break follows the seventh and two items go to the second
    // line.
    std::vector<data_def> points(9, point(1, 123456, 1500)); // "123456, " is 8 characters
    change_list_def change;
    const ixo_event_def e = event_with(points, change);
    EXPECT_EQ(shown(e, DataView::list),
              kHeader + "        Number of entries in list: 9\n"
                        "        Value : [ 123456, 123456, 123456, 123456, 123456, 123456, 123456, \n"
                        "                  123456, 123456, ]\n"
                        "        First Timestamp : Thu 1970-01-01 00:00:01:500 [1500]\n"
                        "        Last Timestamp  : Thu 1970-01-01 00:00:01:500 [1500]\n\n");
}

TEST(EventViews, CountWithoutArrayShowsNoPoints)
{
    // data stays null: the count of 3 is still printed, but no value or timestamp line follows it.
    change_list_def change{};
    change.data_count = 3;
    ixo_event_def e{};
    e.EventId = 7;
    e.change_list_count = 1;
    e.change_list = &change;
    EXPECT_EQ(shown(e, DataView::list), kHeader + "        Number of entries in list: 3\n");
}

} // namespace

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Strict parsing of the JSON form takes a bounded number of steps per list
// element: the tree is built through a list type that counts how often the
// parser asks a list for its end, which a walk over the list does at every
// step. A parser that walks the parent list each time an object closes (the
// callback form of the JSON library does) takes n^2/2 steps over n objects.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/qob/record_json_parse.h"

namespace {

size_t list_steps = 0;

template <class T, class Allocator = std::allocator<T>> class CountingList : public std::vector<T, Allocator> {
  public:
    using std::vector<T, Allocator>::vector;
    using typename std::vector<T, Allocator>::iterator;
    using typename std::vector<T, Allocator>::const_iterator;

    iterator end() noexcept
    {
        ++list_steps;
        return std::vector<T, Allocator>::end();
    }
    const_iterator end() const noexcept
    {
        ++list_steps;
        return std::vector<T, Allocator>::end();
    }
};

using CountingJson = nlohmann::basic_json<std::map, CountingList>;

// n copies of element, separated by commas.
std::string repeated(const std::string &element, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + element;
    return out;
}

TEST(JsonParse, ListsOfObjectsTakeBoundedStepsPerElement)
{
    constexpr size_t n = 2000;
    const struct {
        const char *shape;
        std::string json;
    } cases[] = {
        {"a list of empty objects", "[" + repeated("{}", n) + "]"},
        {"data points in a record", R"({"change_list": [{"data": [)" +
                                        repeated(R"({"value": {"value_type": 3, "val_u64": 1}, "timestamp": 2})", n) +
                                        "]}]}"},
    };
    for (const auto &c : cases) {
        CountingJson document;
        std::string error;
        list_steps = 0;
        ASSERT_TRUE(qob::parse_strict(c.json, document, error)) << c.shape << ": " << error;
        EXPECT_LE(list_steps, n) << c.shape;
        EXPECT_EQ(document.dump(), nlohmann::json::parse(c.json).dump()) << c.shape;
    }
}

} // namespace

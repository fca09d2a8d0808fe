/* _getopt on the event display's option string: each row is a command line
 * and the options, arguments and final optind that POSIX getopt gives for it
 * (parsing stops at the first operand, where the C library alone would
 * permute). The parser state is reset before each row. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cext.h"

namespace {

struct Seen {
    int opt;
    const char *arg; // expected optarg, or null when not checked
};

struct OptCase {
    const char *name;
    const char *optstring;
    std::vector<std::string> args; // after argv[0]
    std::vector<Seen> seen;        // every result before -1
    int final_optind;
};

// Runs the parser over the row's command line and records what it returned.
std::vector<std::pair<int, std::string>> parse(const OptCase &c, int &final_optind)
{
    std::vector<std::string> storage{"ixo_show_output"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    optind = 0; // the C library's full reset
    opterr = 0;
    std::vector<std::pair<int, std::string>> out;
    int opt;
    while ((opt = _getopt(static_cast<int>(storage.size()), argv.data(), c.optstring)) != -1) {
        out.emplace_back(opt, optarg != nullptr ? optarg : "");
        if (out.size() > 16) break;
    }
    final_optind = optind;
    return out;
}

class GetoptCase : public testing::TestWithParam<OptCase> {};

TEST_P(GetoptCase, OptionsArgumentsAndOptind)
{
    const OptCase &c = GetParam();
    int final_optind = -1;
    auto got = parse(c, final_optind);
    ASSERT_EQ(got.size(), c.seen.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, c.seen[i].opt) << "result " << i;
        if (c.seen[i].arg != nullptr) {
            EXPECT_EQ(got[i].second, c.seen[i].arg) << "result " << i;
        }
    }
    EXPECT_EQ(final_optind, c.final_optind);
}

const char *const kShowOutput = "ei:d:t:s:l";

INSTANTIATE_TEST_SUITE_P(
    Table, GetoptCase,
    testing::Values(OptCase{"argument_then_flag", kShowOutput, {"-i", "5", "-e"}, {{'i', "5"}, {'e', nullptr}}, 4},
                    OptCase{"attached_argument_in_a_cluster", kShowOutput, {"-ei5"}, {{'e', nullptr}, {'i', "5"}}, 2},
                    OptCase{"unknown_option", kShowOutput, {"-e", "-z"}, {{'e', nullptr}, {'?', nullptr}}, 3},
                    OptCase{"missing_argument", kShowOutput, {"-i"}, {{'?', nullptr}}, 2},
                    OptCase{"missing_argument_with_colon", ":ei:", {"-i"}, {{':', nullptr}}, 2},
                    OptCase{"operand_stops_parsing", kShowOutput, {"-e", "file", "-l"}, {{'e', nullptr}}, 2},
                    OptCase{"leading_operand", kShowOutput, {"file", "-e"}, {}, 1},
                    OptCase{"double_dash_ends_options", kShowOutput, {"-e", "--", "-l"}, {{'e', nullptr}}, 3},
                    OptCase{"dash_alone_is_an_operand", kShowOutput, {"-", "-e"}, {}, 1},
                    OptCase{"argument_that_looks_like_an_option", kShowOutput, {"-t", "-e"}, {{'t', "-e"}}, 3}),
    [](const testing::TestParamInfo<OptCase> &i) { return std::string(i.param.name); });

TEST(Getopt, ComplaintFollowsOpterr)
{
    std::string prog = "ixo_show_output", opt = "-z";
    char *argv[] = {prog.data(), opt.data(), nullptr};
    for (int on : {1, 0}) {
        optind = 0;
        opterr = on;
        testing::internal::CaptureStderr();
        EXPECT_EQ(_getopt(2, argv, kShowOutput), '?');
        EXPECT_EQ(optopt, 'z');
        std::string err = testing::internal::GetCapturedStderr();
        if (on != 0) {
            EXPECT_NE(err.find("ixo_show_output"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    opterr = 1;
}

TEST(Getopt, NullOptionStringEndsParsing)
{
    std::string prog = "p", opt = "-e";
    char *argv[] = {prog.data(), opt.data(), nullptr};
    optind = 0;
    EXPECT_EQ(_getopt(2, argv, nullptr), -1);
}

} // namespace

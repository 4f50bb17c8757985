/*
 * Runs parse_options() over a table of argument lists and compares the resulting Options with the
 * expected fields. Each row becomes an argv with a program name in front, because parsing is
 * expected to start after argv[0]. The debug flag has no column of its own: it must be true
 * exactly when the debug count is above zero.
 */
#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvane {
namespace {

struct OptionsCase {
  std::vector<const char*> args;
  int debug_count;
  bool y_lenient;
  int dial_entry;
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, AreParsedInOrder) {
  std::vector<char*> argv{const_cast<char*>("torvane")};
  for (const char* a : GetParam().args) argv.push_back(const_cast<char*>(a));
  Options o = parse_options(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(o.debug_count, GetParam().debug_count);
  EXPECT_EQ(o.debug, GetParam().debug_count > 0);
  EXPECT_EQ(o.y_lenient, GetParam().y_lenient);
  EXPECT_EQ(o.dial_entry, GetParam().dial_entry);
}

// Letters may share one argument, so "-dy" counts one debug and sets y_lenient. Entry numbers from
// 1 to 200 are taken, and trailing letters are dropped ("#12abc" gives 12). A number out of range
// clears an earlier choice ("#7" then "#300" gives 0), but one without digits leaves it ("#7" then
// "#x" stays 7).
INSTANTIATE_TEST_SUITE_P(, OptionsTest,
                         ::testing::Values(OptionsCase{{}, 0, false, 0},
                                           OptionsCase{{"-d"}, 1, false, 0},
                                           OptionsCase{{"-dd"}, 2, false, 0},
                                           OptionsCase{{"-x"}, 0, false, 0},
                                           OptionsCase{{"-dy"}, 1, true, 0},
                                           OptionsCase{{"-d-y"}, 1, true, 0},
                                           OptionsCase{{"-Y"}, 0, true, 0},
                                           OptionsCase{{"#0"}, 0, false, 0},
                                           OptionsCase{{"#201"}, 0, false, 0},
                                           OptionsCase{{"#abc"}, 0, false, 0},
                                           OptionsCase{{"#7"}, 0, false, 7},
                                           OptionsCase{{"#200"}, 0, false, 200},
                                           OptionsCase{{"#7", "#300"}, 0, false, 0},
                                           OptionsCase{{"#7", "#x"}, 0, false, 7},
                                           OptionsCase{{"-#7"}, 0, false, 0},
                                           OptionsCase{{"#12abc"}, 0, false, 12},
                                           OptionsCase{{"#99999999999999999999"}, 0, false, 0}));

}  // namespace
}  // namespace torvane

// The program in a tmux window that shows fewer rows than its screen has:
// what a person must see there is in sight, and the screen comes back as it
// was once a passing notice has gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

struct WindowCase {
  const char* name;
  int window_rows;
  const char* screen_lines;  // answered at Alt-P first, "" for none
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class SmallWindow : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    std::string why;
    if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
    torvane_e2e::SessionOptions o;
    o.files["torvane.dat"] = torvane_e2e::kModemConfig;
    o.height = GetParam().window_rows;
    ASSERT_TRUE(session_.start(o)) << session_.describe();
    ASSERT_TRUE(session_.wait_for_received("ATS7=30\r\r\nOK\r\n")) << session_.describe();
    ASSERT_TRUE(session_.wait_for_text("OK")) << session_.describe();
    if (GetParam().screen_lines[0] != 0) {
      ASSERT_TRUE(session_.keys({"M-p"}));
      ASSERT_TRUE(session_.wait_for_text("New Lines/ScreenPage (15-100) =>")) << session_.describe();
      ASSERT_TRUE(session_.type(GetParam().screen_lines));
      ASSERT_TRUE(session_.keys({"Enter"}));
      ASSERT_TRUE(session_.wait_for_text(std::string("Screen lines set to ") + GetParam().screen_lines))
          << session_.describe();
      ASSERT_TRUE(session_.wait_for_no_text("Screen lines set to")) << session_.describe();
      ASSERT_TRUE(session_.wait_for_text("OK")) << session_.describe();
    }
    // A line of the terminal's own text, to see that it stays in view.
    ASSERT_TRUE(session_.type("AT"));
    ASSERT_TRUE(session_.keys({"Enter"}));
    ASSERT_TRUE(session_.wait_for_received("AT\r\r\nOK\r\n")) << session_.describe();
    ASSERT_TRUE(torvane_e2e::wait_until([&] { return shows_answer_to_at(); })) << session_.describe();
    before_ = session_.rows();
  }

  // A row "AT" with "OK" below it: the answer to the line typed.
  bool shows_answer_to_at() {
    const std::vector<std::string> rows = session_.rows();
    for (size_t i = 0; i + 1 < rows.size(); ++i)
      if (rows[i] == "AT" && rows[i + 1] == "OK") return true;
    return false;
  }

  torvane_e2e::Session session_;
  std::vector<std::string> before_;
};

TEST_P(SmallWindow, AHotKeyNoticeIsSeenAndTheScreenComesBack) {
  ASSERT_TRUE(session_.keys({"M-b"}));
  ASSERT_TRUE(session_.wait_for_text("BELL is now")) << session_.describe();
  ASSERT_TRUE(session_.wait_for_no_text("BELL is now")) << session_.describe();
  // What the window showed before the notice, it shows again.
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return session_.rows() == before_; })) << session_.describe();
}

TEST_P(SmallWindow, TheExitQuestionIsSeenAndAnsweredNoTheScreenComesBack) {
  ASSERT_TRUE(session_.keys({"M-x"}));
  ASSERT_TRUE(session_.wait_for_text("Exit")) << session_.describe();
  ASSERT_TRUE(session_.type("N"));
  ASSERT_TRUE(session_.wait_for_no_text("Exit")) << session_.describe();
  EXPECT_TRUE(torvane_e2e::wait_until([&] { return session_.rows() == before_; })) << session_.describe();
  EXPECT_FALSE(session_.exited()) << session_.describe();
}

const WindowCase kWindows[] = {
    {"ScreenOf25", 25, ""},
    {"WindowOf20", 20, ""},
    {"WindowOf16", 16, ""},
    {"ThirtyLinesInAWindowOf25", 25, "30"},
    {"FifteenLinesInAWindowOf20", 20, "15"},
};

INSTANTIATE_TEST_SUITE_P(Windows, SmallWindow, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The review's pages read cleanly: a page's first line replaces the MORE
// prompt it follows instead of leaving the prompt's tail beside it, and
// the lines come in order from the oldest kept.
class ReviewPages : public ::testing::TestWithParam<int> {};

TEST_P(ReviewPages, EachPageFollowsTheLastWithoutThePromptsRemains) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  o.files["flood.sh"] = "i=1; while [ $i -le 200 ]; do printf 'line %d\\r\\n' $i; i=$((i+1)); done\n";
  o.files["vmodem.book"] = "1 exec /bin/sh flood.sh\n";
  o.height = GetParam();
  ASSERT_TRUE(session.start(o)) << session.describe();
  ASSERT_TRUE(session.wait_for_received("ATS7=30\r\r\nOK\r\n")) << session.describe();
  ASSERT_TRUE(session.type("ATDT1"));
  ASSERT_TRUE(session.keys({"Enter"}));
  ASSERT_TRUE(session.wait_for_text("NO CARRIER", 20000)) << session.describe();
  ASSERT_TRUE(session.keys({"M-r"}));
  ASSERT_TRUE(session.wait_for_text("- - - MORE (ESC=exit")) << session.describe();
  std::string last_bottom;
  for (int page = 0; page < 3; ++page) {
    ASSERT_TRUE(session.keys({"Space"}));
    // The next page is drawn once the prompt is back below a line not seen
    // at the bottom before.
    std::vector<std::string> rows;
    ASSERT_TRUE(torvane_e2e::wait_until([&] {
      rows = session.rows();
      return rows.size() > 2 && rows.back().find("- - - MORE") == 0 && rows[rows.size() - 2].find("line ") == 0 &&
             rows[rows.size() - 2] != last_bottom;
    })) << session.describe();
    last_bottom = rows[rows.size() - 2];
    int previous = 0;
    for (const std::string& row : rows) {
      if (row.find("line ") != 0) continue;
      EXPECT_EQ(row.find("MORE"), std::string::npos) << session.describe();
      const int n = std::stoi(row.substr(5));
      if (previous != 0) {
        EXPECT_EQ(n, previous + 1) << session.describe();
      }
      previous = n;
    }
  }
  ASSERT_TRUE(session.keys({"Escape"}));
  ASSERT_TRUE(session.wait_for_no_text("- - - MORE")) << session.describe();
}

INSTANTIATE_TEST_SUITE_P(Windows, ReviewPages, ::testing::Values(25, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "WindowOf" + std::to_string(info.param);
                         });

// Fewer screen lines than the screen had: the rows the terminal's text has
// reached stay on the screen, and what comes next goes below them, not
// over the rows that scrolled away above.
TEST(FewerScreenLines, TheLatestRowsStayAndTheTextGoesOnBelowThem) {
  std::string why;
  if (!torvane_e2e::program_runnable(&why)) GTEST_SKIP() << why;
  torvane_e2e::Session session;
  torvane_e2e::SessionOptions o;
  o.files["torvane.dat"] = torvane_e2e::kModemConfig;
  ASSERT_TRUE(session.start(o)) << session.describe();
  ASSERT_TRUE(session.wait_for_received("ATS7=30\r\r\nOK\r\n")) << session.describe();
  ASSERT_TRUE(session.wait_for_text("ATS7=30")) << session.describe();
  ASSERT_TRUE(session.keys({"M-p"}));
  ASSERT_TRUE(session.wait_for_text("New Lines/ScreenPage (15-100) =>")) << session.describe();
  ASSERT_TRUE(session.type("15"));
  ASSERT_TRUE(session.keys({"Enter"}));
  ASSERT_TRUE(session.wait_for_text("Screen lines set to 15")) << session.describe();
  ASSERT_TRUE(session.wait_for_no_text("Screen lines set to")) << session.describe();
  ASSERT_TRUE(session.wait_for_text("ATS7=30")) << session.describe();
  ASSERT_TRUE(session.type("ATI"));
  ASSERT_TRUE(session.keys({"Enter"}));
  ASSERT_TRUE(session.wait_for_received("ATI\r")) << session.describe();
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    const std::vector<std::string> rows = session.rows();
    size_t last = std::string::npos;
    size_t typed = std::string::npos;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == "ATS7=30") last = i;
      if (rows[i].rfind("ATI", 0) == 0) typed = i;
    }
    return last != std::string::npos && typed != std::string::npos && typed > last;
  })) << session.describe();
  EXPECT_EQ(session.screen().find("ATI\u2566"), std::string::npos) << session.describe();
}

}  // namespace

// The priority command: the class/level to nice mapping, the answers it
// takes, asks again for or leaves on, and a refused change.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <vector>

#include "console/output.h"
#include "platform/system/process.h"
#include "terminal/settings.h"
#include "tests/settings/fixture.h"

namespace torvane {
namespace {

// Nice values as an unprivileged user has them: lowering the priority is
// allowed, raising it above where it started is refused.
class UnprivilegedNice : public platform::NiceControl {
 public:
  explicit UnprivilegedNice(int start) : start_(start), value_(start) {}
  int nice_value() override { return value_; }
  int set_nice_value(int nice) override {
    asked.push_back(nice);
    if (nice < start_) return EACCES;
    value_ = nice;
    return 0;
  }
  std::vector<int> asked;

 private:
  int start_;
  int value_;
};

class PriorityTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    platform::set_nice_control(&nice_);
    shared().bell_enabled = 1;
  }
  void TearDown() override {
    platform::set_nice_control(nullptr);
    SettingsTest::TearDown();
  }
  // Runs Alt-C with the answers queued as a key macro queues them.
  std::string run_with(const char* answers) {
    strcpy(shared().pending_input, answers);
    capture_stdout();
    set_priority();
    return captured_stdout();
  }
  static int bells(const std::string& out) { return static_cast<int>(std::count(out.begin(), out.end(), '\a')); }
  UnprivilegedNice nice_{0};
};

struct MappingCase {
  int priority_class, level, nice;
};

TEST(PriorityMapping, BandsOfTheFourClasses) {
  const MappingCase cases[] = {
      {1, 0, 19},  {1, 31, 1},   {1, 10, 14},  {2, 0, 0},    {2, 31, -9},  {4, 0, -10},
      {4, 31, -14}, {3, 0, -15}, {3, 31, -20}, {2, 40, -9}, {2, -3, 0},
  };
  for (const MappingCase& c : cases)
    EXPECT_EQ(platform::priority_to_nice(c.priority_class, c.level), c.nice)
        << c.priority_class << "," << c.level;
}

TEST(PriorityMapping, RisingClassesAndLevelsNeverLowerThePriority) {
  int previous = 20;
  for (int priority_class : {1, 2, 4, 3}) {
    for (int level = 0; level <= 31; ++level) {
      const int nice = platform::priority_to_nice(priority_class, level);
      EXPECT_LE(nice, previous) << priority_class << "," << level;
      previous = nice;
      // Reading back names the same band and a level with the same nice value.
      int back_class = 0;
      int back_level = -1;
      platform::nice_to_priority(nice, &back_class, &back_level);
      EXPECT_EQ(back_class, priority_class);
      EXPECT_LE(back_level, level);
      EXPECT_EQ(platform::priority_to_nice(back_class, back_level), nice);
    }
  }
  EXPECT_EQ(previous, -20);
}

TEST_F(PriorityTest, ShowsTheCurrentPriorityAndAsks) {
  std::thread command([] { set_priority(); });
  ASSERT_TRUE(row_shows(2, "Enter Class,Level (ie: 2,0) => "));
  EXPECT_EQ(row(0), padded("Current Priority: Class=2 Level=0"));
  EXPECT_EQ(row(1), padded("Class range is 1-4, Level range is 0-31"));
  keys_.push_text("1,10\r");
  command.join();
  EXPECT_EQ(nice_.asked, std::vector<int>{14});
  // Levels 9 and 10 share nice 14: the level set is the one shown again.
  std::thread again([] { set_priority(); });
  ASSERT_TRUE(row_shows(2, "Enter Class,Level"));
  EXPECT_EQ(row(0), padded("Current Priority: Class=1 Level=10"));
  keys_.push_text("\r");
  again.join();
}

TEST_F(PriorityTest, ValidAnswerSetsTheClassAndLevel) {
  const std::string out = run_with("2,0");
  EXPECT_EQ(nice_.asked, std::vector<int>{0});
  EXPECT_EQ(bells(out), 0);
  EXPECT_EQ(platform::process_priority(), 2 << 8 | 0);
}

TEST_F(PriorityTest, CurrentPriorityIsReadFromTheNiceValue) {
  UnprivilegedNice lowered(14);
  platform::set_nice_control(&lowered);
  std::thread command([] { set_priority(); });
  ASSERT_TRUE(row_shows(2, "Enter Class,Level"));
  EXPECT_EQ(row(0), padded("Current Priority: Class=1 Level=9"));
  keys_.push_text("\r");  // no comma: leaves
  command.join();
  EXPECT_TRUE(lowered.asked.empty());
}

TEST_F(PriorityTest, OutOfRangeRingsAndAsksAgain) {
  const std::string out = run_with("5,0;2,32;0,0;1,31");
  EXPECT_EQ(bells(out), 3);
  EXPECT_EQ(nice_.asked, std::vector<int>{1});
}

TEST_F(PriorityTest, NoCommaRingsAndLeavesUnchanged) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  const std::string out = run_with("20");
  EXPECT_EQ(bells(out), 1);
  EXPECT_TRUE(nice_.asked.empty());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PriorityTest, RefusedChangeIsNotReported) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  const std::string out = run_with("3,31");
  EXPECT_EQ(nice_.asked, std::vector<int>{-20});
  EXPECT_EQ(bells(out), 0);
  EXPECT_EQ(out.find("rror"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(platform::process_priority(), 2 << 8 | 0);
}

TEST_F(PriorityTest, RetypedAnswerStartsFromAnEmptyPrompt) {
  std::thread command([] { set_priority(); });
  ASSERT_TRUE(row_shows(2, "Enter Class,Level"));
  keys_.push_text("5,0\r");
  // Asked again: the old answer is gone from the line.
  ASSERT_TRUE(eventually([&] { return keys_.queued() == 0; }));
  ASSERT_TRUE(eventually([&] { return row(2) == padded("Enter Class,Level (ie: 2,0) => "); }));
  keys_.push_text("2,0\r");
  command.join();
  EXPECT_EQ(nice_.asked, std::vector<int>{0});
}

// The real nice values: every thread of the process follows the change.
TEST(PriorityReal, LowerPriorityReachesEveryThread) {
  platform::set_nice_control(nullptr);
  std::atomic<bool> go{false};
  std::atomic<int> seen{-100};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    errno = 0;
    seen = getpriority(PRIO_PROCESS, 0);  // this thread
  });
  EXPECT_EQ(platform::set_process_priority(1, 0), 0);
  go = true;
  other.join();
  EXPECT_EQ(seen.load(), 19);
  EXPECT_EQ(platform::process_priority(), 1 << 8 | 0);
}

}  // namespace
}  // namespace torvane

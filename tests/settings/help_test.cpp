// The help screen: its lines in order, the colours of key names, remarks
// and text, and the terminal screen coming back after a key.
#include <cstring>

#include "terminal/settings.h"
#include "tests/settings/fixture.h"

namespace torvane {
namespace {

class HelpTest : public SettingsTest {
 protected:
  // Shows the help screen on a thread and waits until it is complete.
  void open_help() {
    help_ = std::thread([] { show_help(); });
    ASSERT_TRUE(row_shows(23, "- - - Press any key - - -"));
  }
  void close_help() {
    keys_.push(platform::KeyPress{' ', 57});
    help_.join();
  }
  std::thread help_;
};

TEST_F(HelpTest, ShowsEveryHotKeyAndTheTransferKeysInOrder) {
  open_help();
  const std::string expected[] = {
      "              - - - H E L P - - - ",
      "",
      "<Alt-A> ASCII send/capture, or cancel capture",
      "<Alt-B> Toggle BELL on/off",
      "<Alt-C> Change Priority Class/Level",
      "<Alt-D> Dialing Directory",
      "<Alt-E> Echo On/Off (full/half duplex)",
      "<Alt-H> Hang Up (drop connection)",
      "<Alt-L> Load/Unload/Pause ScriptFile",
      "<Alt-O> Operating System/2 Command Interpreter (shell to)",
      "<Alt-P> Set Lines/ScreenPage",
      "<Alt-Q> Send XON (see <Alt-S>)",
      "<Alt-R> Review Buffer (with print to file option)",
      "<Alt-S> Send XOFF (pause) -- Use <Alt-Q> to send XON (stop pause)",
      "<Alt-W> Wait-for-Carrier (current value = 30 seconds)",
      "<Alt-X> Exit Program",
      "",
      "<PgUp>   Upload file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem)",
      "<PgDn> Download file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem,",
      std::string(59, ' ') + "Recovery_zmodem)",
      "<F2> same as <PgUp> ...... <F3> same as <PgDn>",
      "",
      "",
      "- - - Press any key - - -",
      "",
  };
  for (int r = 0; r < 25; ++r) EXPECT_EQ(row(r), padded(expected[r])) << "row " << r;
  close_help();
}

TEST_F(HelpTest, KeyNamesYellowRemarksWhiteTextCyan) {
  open_help();
  // "<Alt-Q> Send XON (see <Alt-S>)" on row 11.
  const std::string line = row(11);
  const auto at = [&](const char* piece) { return static_cast<int>(line.find(piece)); };
  struct Span {
    int from, to;
    uint8_t attribute;
  };
  const Span spans[] = {
      {0, 7, 0x0E},                                  // <Alt-Q>
      {7, at("("), 0x0B},                            // " Send XON "
      {at("("), at("<Alt-S>"), 0x07},                // "(see "
      {at("<Alt-S>"), at("<Alt-S>") + 7, 0x0E},      // <Alt-S>
      {at(")"), at(")") + 1, 0x07},                  // ")"
  };
  for (const Span& s : spans)
    for (int c = s.from; c < s.to; ++c) EXPECT_EQ(attr(11, c), s.attribute) << "column " << c;
  // Title and the closing line in bright white, the continuation in white.
  EXPECT_EQ(attr(0, 14), 0x0F);
  EXPECT_EQ(attr(23, 0), 0x0F);
  EXPECT_EQ(attr(19, 59), 0x07);
  // A remark without a key name: "(drop connection)" in white after cyan.
  const std::string hang_up = row(7);
  EXPECT_EQ(attr(7, static_cast<int>(hang_up.find("Hang"))), 0x0B);
  EXPECT_EQ(attr(7, static_cast<int>(hang_up.find("drop"))), 0x07);
  close_help();
}

TEST_F(HelpTest, WaitLineShowsTheCurrentCarrierWait) {
  shared().carrier_wait_seconds = 45;
  open_help();
  EXPECT_EQ(row(14), padded("<Alt-W> Wait-for-Carrier (current value = 45 seconds)"));
  close_help();
}

TEST_F(HelpTest, AnyKeyBringsBackTheTerminalScreenUnchanged) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  open_help();
  close_help();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(keys_.queued(), 0u);
}

// A screen set shorter than the help (Alt-P 15) gets it in two pages that
// each fit it; Esc at the first leaves at once.
class ShortScreenHelpTest : public HelpTest {
 protected:
  void SetUp() override {
    HelpTest::SetUp();
    platform::console().reset(15);
    shared().screen_lines = 15;
  }
  static constexpr const char* kMore = "- - - MORE (ESC=exit), any other key to continue - - -";
};

TEST_F(ShortScreenHelpTest, ComesInPagesThatEachFitTheScreen) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  help_ = std::thread([] { show_help(); });
  ASSERT_TRUE(row_shows(14, kMore));
  EXPECT_EQ(row(0), padded("              - - - H E L P - - - "));
  EXPECT_EQ(row(13), padded("<Alt-S> Send XOFF (pause) -- Use <Alt-Q> to send XON (stop pause)"));
  keys_.push(platform::KeyPress{' ', 57});
  ASSERT_TRUE(row_shows(9, "- - - Press any key - - -"));
  const std::string second[] = {
      "<Alt-W> Wait-for-Carrier (current value = 30 seconds)",
      "<Alt-X> Exit Program",
      "",
      "<PgUp>   Upload file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem)",
      "<PgDn> Download file (Xmodem, XmodemCRC, Xmodem1K, Ymodem, YmodemG, Zmodem,",
      std::string(59, ' ') + "Recovery_zmodem)",
      "<F2> same as <PgUp> ...... <F3> same as <PgDn>",
      "",
      "",
      "- - - Press any key - - -",
  };
  for (int r = 0; r < 15; ++r) EXPECT_EQ(row(r), padded(r < 10 ? second[r] : "")) << "row " << r;
  close_help();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ShortScreenHelpTest, EscBetweenPagesLeaves) {
  draw_terminal_screen();
  const Snapshot before = snapshot();
  help_ = std::thread([] { show_help(); });
  ASSERT_TRUE(row_shows(14, kMore));
  keys_.push(platform::KeyPress{27, 1});
  help_.join();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace torvane

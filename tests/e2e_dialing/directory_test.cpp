// The dialing directory screen of the whole program in real tmux: the page
// of entries with its colours and formats, paging, and the field editor
// writing an entry back into torvane.pho.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <string>

#include "tests/e2e_dialing/program_fixture.h"

namespace torvane_e2e_program {
namespace {

using torvane_e2e::Session;

class Directory : public ProgramTest {};

// One screen character with its colours as SGR numbers; 39 and 49 are the terminal's default
// foreground and background.
struct Cell {
  std::string glyph;
  int fg = 39;
  int bg = 49;
};

// The rows of `capture-pane -e` as cells with their SGR colours.
std::vector<std::vector<Cell>> coloured_cells(const std::string& capture) {
  std::vector<std::vector<Cell>> rows(1);
  // The colours live outside the loop and are not reset at a line end, so a colour set on one row
  // carries on to the next until another sequence changes it.
  int fg = 39, bg = 49;
  for (size_t i = 0; i < capture.size();) {
    unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
      // Finds the letter that ends the sequence; the parameters lie between "ESC [" and that
      // letter. A sequence cut off at the end of the capture ends the parse.
      size_t end = capture.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      if (capture[end] == 'm') {
        std::string params = capture.substr(i + 2, end - i - 2);
        // "ESC [ m" without parameters means a full reset, the same as parameter 0.
        if (params.empty()) params = "0";
        size_t at = 0;
        // Takes the parameters between semicolons one by one: "0;31;40" first resets both colours,
        // then sets fg to 31 and bg to 40. Other attributes, such as 1 for bold, leave the colours
        // as they are.
        while (at <= params.size()) {
          size_t semi = params.find(';', at);
          int v = std::atoi(params.substr(at, semi == std::string::npos ? std::string::npos : semi - at).c_str());
          if (v == 0) {
            fg = 39;
            bg = 49;
          } else if ((v >= 30 && v <= 39) || (v >= 90 && v <= 97)) {
            fg = v;
          } else if ((v >= 40 && v <= 49) || (v >= 100 && v <= 107)) {
            bg = v;
          }
          if (semi == std::string::npos) break;
          at = semi + 1;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 character, so a bar "║" (lead byte 0xE2, three
    // bytes) becomes one cell and cell indexes match screen columns.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    rows.back().push_back({capture.substr(i, len), fg, bg});
    i += len;
  }
  return rows;
}

// Builds the expected text of a directory row: the name left-aligned in 35 columns, phone and stop
// bits right-aligned in 25 and 3, the rate padded with zeros, so 300 shows as 00300. With the six
// bars a row is 79 columns wide. printf pads by bytes, so name and phone must be ASCII for the
// columns to hold.
std::string row_text(int n, const std::string& name, const std::string& phone, char parity, int bits,
                     const std::string& stop, unsigned rate) {
  char line[128];
  std::snprintf(line, sizeof line, "%03d║%-35s║%25s║%c║%d║%3s║%05u", n, name.c_str(), phone.c_str(), parity, bits,
                stop.c_str(), rate);
  return line;
}

TEST_F(Directory, FirstPageListsEntriesOneToTwentyInTheirColoursAndFormats) {
  std::map<int, torvane::PhoneEntry> entries = {
      {1, phone_entry("Demo board", "555-0100", 'N', 8, "1", 38400)},
      {2, phone_entry("Slow line", "1-555-GETHELP", 'E', 7, "1.5", 300)},
      {20, phone_entry("Fast line", "(555) 123-4567,,22", 'O', 8, "2", 1152)},
      {21, phone_entry("Next page", "555-0121", 'N', 8, "1", 2400)},
  };
  start({{"torvane.pho", phone_file(entries)}});
  open_directory();
  std::vector<std::string> rows = session_.rows();
  // Twenty entries, a blank row and the prompt make 22 rows.
  ASSERT_GE(rows.size(), 22u) << session_.describe();
  EXPECT_EQ(rows[0], row_text(1, "Demo board", "555-0100", 'N', 8, "1", 38400));
  EXPECT_EQ(rows[1], row_text(2, "Slow line", "1-555-GETHELP", 'E', 7, "1.5", 300));
  // Entries left out of the map are listed too, with empty name and phone and the settings N, 8, 1
  // at 2400.
  for (int n = 3; n <= 19; ++n) EXPECT_EQ(rows[size_t(n - 1)], row_text(n, "", "", 'N', 8, "1", 2400));
  EXPECT_EQ(rows[19], row_text(20, "Fast line", "(555) 123-4567,,22", 'O', 8, "2", 1152));
  EXPECT_EQ(rows[20], "");
  EXPECT_EQ(rows[21].rfind("Enter Record# (Range: 1 to 20, [D]own, [U]p, 0 or blank to quit) =>", 0), 0u)
      << rows[21];
  // Entry 21 is in the file but belongs to the next page.
  EXPECT_EQ(session_.screen().find("Next page"), std::string::npos);

  // Number bright white, bars normal, name yellow, number bright green,
  // line settings red, bit rate bright red, all on black; the prompt
  // bright cyan.
  std::vector<std::vector<Cell>> cells = coloured_cells(session_.screen_with_colours());
  ASSERT_GE(cells.size(), 22u);
  // One letter for each of the 79 columns, in the order row_text() lays them out; "nrnrnrrrn"
  // covers parity, data bits and the three columns of stop bits with their bars.
  const std::string expected_fg = std::string("LLL") + "n" + std::string(35, 'y') + "n" + std::string(25, 'g') +
                                  "nrnrnrrrn" + std::string(5, 'R');
  const std::map<char, int> code = {{'L', 97}, {'n', 37}, {'y', 93}, {'g', 92}, {'r', 31}, {'R', 91}};
  // Rows 0, 1 and 19 hold filled entries and row 7 an empty one, so blank fields are checked for
  // their colours as well.
  for (int r : {0, 1, 7, 19}) {
    for (size_t c = 0; c < expected_fg.size(); ++c) {
      // Stops before the index below could run past a row that is shorter than expected.
      ASSERT_GT(cells[size_t(r)].size(), c) << "row " << r;
      EXPECT_EQ(cells[size_t(r)][c].fg, code.at(expected_fg[c])) << "row " << r << " column " << c;
      EXPECT_EQ(cells[size_t(r)][c].bg, 40) << "row " << r << " column " << c;
    }
  }
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(cells[21][c].fg, 96) << "prompt column " << c;
}

// The tmux window's bell flag: set when the program rings the terminal's
// bell (the session is not attached), cleared by selecting the window anew.
class Bell {
 public:
  explicit Bell(Session* s) : s_(s) {}
  bool rung() {
    std::string out;
    int status = 0;
    torvane_e2e::run_capture({"tmux", "-L", s_->socket(), "display-message", "-p", "-t", "e2e", "#{window_bell_flag}"},
                             &out, &status, false);
    return out.rfind("1", 0) == 0;
  }
  // The bell may reach tmux a little after the key was sent, so the flag is polled for up to five
  // seconds.
  bool wait_rung() { return torvane_e2e::wait_until([&] { return rung(); }, 5000); }
  void reset() {
    // Selecting another window and back clears the flag.
    if (!made_spare_) {
      // The -d option creates the window without selecting it, and the long sleep keeps it open.
      // It is made once, since index 9 is taken afterwards.
      tmux({"new-window", "-d", "-t", "e2e:9", "sleep 100000"});
      made_spare_ = true;
    }
    tmux({"select-window", "-t", "e2e:9"});
    tmux({"select-window", "-t", "e2e:0"});
  }

 private:
  void tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", s_->socket()});
    std::string out;
    int status = 0;
    torvane_e2e::run_capture(args, &out, &status);
  }
  Session* s_;
  bool made_spare_ = false;
};

// Waits for the prompt of the page top..last.
::testing::AssertionResult page_shown(Session* s, int top, int last) {
  std::string prompt = "Enter Record# (Range: " + std::to_string(top) + " to " + std::to_string(last) + ",";
  char first[8];
  std::snprintf(first, sizeof first, "%03d", top);
  if (!s->wait_for_text(prompt)) return ::testing::AssertionFailure() << "no page " << top << "\n" << s->describe();
  std::vector<std::string> rows = s->rows();
  if (rows.empty() || rows[0].rfind(first, 0) != 0)
    return ::testing::AssertionFailure() << "page does not start with " << first << "\n" << s->describe();
  return ::testing::AssertionSuccess();
}

TEST_F(Directory, DownAndUpPageAndRingTheBellAtBothEnds) {
  start({{"torvane.pho", phone_file({{200, phone_entry("Last one", "555-0200")}})}});
  ASSERT_TRUE(session_.wait_for_text("torvane.0")) << session_.describe();
  Bell bell(&session_);
  ASSERT_TRUE(session_.keys({"M-b"}));
  ASSERT_TRUE(session_.wait_for_text("BELL is now ON")) << session_.describe();
  open_directory();
  // Clears a flag that may be left from before, so that a bell seen later belongs to the paging
  // keys.
  bell.reset();
  ASSERT_FALSE(bell.rung());

  answer("D");
  ASSERT_TRUE(page_shown(&session_, 21, 40));
  answer("d");
  ASSERT_TRUE(page_shown(&session_, 41, 60));
  // U does not undo D: D moves 20 entries on, while U goes back 31, from 41 to 10, and stops at
  // entry 1 when that would pass the start, as from 10.
  answer("U");
  ASSERT_TRUE(page_shown(&session_, 10, 29));
  answer("u");
  ASSERT_TRUE(page_shown(&session_, 1, 20));
  // None of the four moves so far was refused, so the bell must still be silent.
  EXPECT_FALSE(bell.rung());
  answer("U");  // already on the first page
  EXPECT_TRUE(bell.wait_rung()) << session_.describe();
  ASSERT_TRUE(page_shown(&session_, 1, 20));

  // Nine pages, 21 to 40 up to 181 to 200; entry 200 is then on the last of the twenty rows.
  for (int top = 21; top <= 181; top += 20) {
    answer("D");
    ASSERT_TRUE(page_shown(&session_, top, top + 19));
  }
  EXPECT_NE(session_.rows()[19].find("Last one"), std::string::npos) << session_.describe();
  bell.reset();
  ASSERT_FALSE(bell.rung());
  answer("D");  // already on the last page
  EXPECT_TRUE(bell.wait_rung()) << session_.describe();
  ASSERT_TRUE(page_shown(&session_, 181, 200));
  // The same 31 entries back from the last page: 181 to 150.
  answer("U");
  ASSERT_TRUE(page_shown(&session_, 150, 169));
}

TEST_F(Directory, EntryEditedFieldByFieldIsWrittenBackInPlaceAndShownAtTheNextStart) {
  std::map<int, torvane::PhoneEntry> entries = {{6, phone_entry("Before", "555-0106")},
                                                {7, phone_entry("Old name", "555-0107", 'N', 8, "1", 2400)},
                                                {8, phone_entry("After", "555-0108")}};
  std::string before = phone_file(entries);
  start({{"torvane.pho", before}});
  open_directory();
  answer("7");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("c"));
  ASSERT_TRUE(session_.wait_for_text("New Name (blank skips) =>")) << session_.describe();
  // The double blank and the trailing blank are typed on purpose: the entry is expected back as
  // "My Board".
  answer("My  Board ");
  ASSERT_TRUE(session_.wait_for_text("New Phone# (blank skips) =>")) << session_.describe();
  answer("(555) 123-4567,,22");
  ASSERT_TRUE(session_.wait_for_text("New Parity (N,E,O,M,S  blank skips) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("x"));  // refused with the bell; the next key is read
  ASSERT_TRUE(session_.type("e"));
  ASSERT_TRUE(session_.wait_for_text("New Databits (8,7  blank skips) =>")) << session_.describe();
  // 9 is refused like the parity letter x above, and the next key, 7, is the answer.
  ASSERT_TRUE(session_.type("9"));
  ASSERT_TRUE(session_.type("7"));
  ASSERT_TRUE(session_.wait_for_text("New Stopbits (1, 1.5, 2  blank skips) =>")) << session_.describe();
  // A refused answer shows the prompt again, so the prompts on the screen are counted: two are
  // needed after "0", three after "1.50". Waiting for the prompt text alone would be met at once
  // by the earlier one.
  for (const char* refused : {"0", "1.50"}) {
    answer(refused);
    ASSERT_TRUE(torvane_e2e::wait_until([&] {
      std::string screen = session_.screen();
      size_t n = 0;
      for (size_t at = screen.find("New Stopbits"); at != std::string::npos; at = screen.find("New Stopbits", at + 1))
        ++n;
      return n >= 2 + (std::string(refused) == "1.50" ? 1u : 0u);
    })) << "the stop bits " << refused << " were not asked again\n"
        << session_.describe();
  }
  answer("1.5");
  ASSERT_TRUE(session_.wait_for_text("Baud(110,150,300,600,1200,2400,4800,9600,19200,38400,57600,1152)=>"))
      << session_.describe();
  // The prompt lists 1152 and not 115200, so this answer is refused. The first and last "Baud(" on
  // the screen then differ in position, which shows that the question was asked again.
  answer("115200");
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    std::string screen = session_.screen();
    return screen.find("Baud(") != screen.rfind("Baud(");
  })) << session_.describe();
  answer("1152");

  std::string edited_row = row_text(7, "My Board", "(555) 123-4567,,22", 'E', 7, "1.5", 1152);
  ASSERT_TRUE(session_.wait_for_text(edited_row)) << session_.describe();
  EXPECT_EQ(session_.rows()[6], edited_row);
  ASSERT_TRUE(session_.wait_for_text("Enter Record# (Range: 1 to 20,")) << session_.describe();

  // The record is written over entry 7 and nowhere else.
  std::string after;
  // Polls until the new name is in the file; `after` keeps the copy that passed, and the checks
  // below all work on it.
  ASSERT_TRUE(torvane_e2e::wait_until([&] {
    after = read_file("torvane.pho");
    return std::string(entry_of(after, 7).name) == "My Board";
  })) << session_.describe();
  // 200 records of 70 bytes each: editing must not change the size of the file.
  ASSERT_EQ(after.size(), 14000u);
  torvane::PhoneEntry e = entry_of(after, 7);
  EXPECT_STREQ(e.phone, "(555) 123-4567,,22");
  EXPECT_EQ(e.parity, 'E');
  EXPECT_EQ(e.data_bits, 7);
  EXPECT_STREQ(e.stop_bits, "1.5");
  EXPECT_EQ(e.bit_rate, 1152);
  // Entry 7 starts at byte 6 * 70 = 420 and its rate takes the last two bytes of the record, 488
  // and 489. 1152 is 0x0480, so 0x80 comes first.
  EXPECT_EQ(static_cast<unsigned char>(after[6 * 70 + 68]), 0x80u);  // 1152 little-endian
  EXPECT_EQ(static_cast<unsigned char>(after[6 * 70 + 69]), 0x04u);
  // Bytes 0 to 419 and those from 490 on must equal the original, which shows that the neighbours
  // were not rewritten with other contents.
  EXPECT_EQ(after.substr(0, 6 * 70), before.substr(0, 6 * 70));
  EXPECT_EQ(after.substr(7 * 70), before.substr(7 * 70));

  // A second start of the program reads the edited file.
  answer("");
  Session second;
  start({{"torvane.pho", after}}, {}, &second);
  open_directory(&second);
  EXPECT_EQ(second.rows()[6], edited_row) << second.describe();
  EXPECT_EQ(second.rows()[7], row_text(8, "After", "555-0108", 'N', 8, "1", 38400));
}

// The stop bits offered are those a port takes. A directory that holds
// "0" (an older editor offered it, and no port takes it) lists and dials
// as one stop bit, and the editor stores 2.
TEST_F(Directory, StopBitsAreWhatThePortTakesAndAStoredZeroIsOne) {
  start({{"torvane.pho", phone_file({{3, phone_entry("Zero stop bits", "555-0110", 'N', 8, "0")}})},
         {"vmodem.book", "5550110 busy\n"}});
  open_directory();
  // The row shows 1 although the file holds "0".
  EXPECT_EQ(session_.rows()[2], row_text(3, "Zero stop bits", "555-0110", 'N', 8, "1", 38400)) << session_.describe();
  answer("3");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));
  // A BUSY result means that the dial went out to the modem with the stored zero. Esc then ends
  // the redialling, so that the directory can be opened again.
  ASSERT_TRUE(wait_for_notes("result BUSY", 1)) << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();

  open_directory();
  answer("3");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("c"));
  for (const char* prompt : {"New Name (blank skips) =>", "New Phone# (blank skips) =>"}) {
    ASSERT_TRUE(session_.wait_for_text(prompt)) << session_.describe();
    answer("");
  }
  // Parity and data bits are answered by a single key, so a bare Enter skips them.
  for (const char* prompt : {"New Parity (N,E,O,M,S  blank skips) =>", "New Databits (8,7  blank skips) =>"}) {
    ASSERT_TRUE(session_.wait_for_text(prompt)) << session_.describe();
    ASSERT_TRUE(session_.keys({"Enter"}));
  }
  ASSERT_TRUE(session_.wait_for_text("New Stopbits (1, 1.5, 2  blank skips) =>")) << session_.describe();
  answer("2");
  ASSERT_TRUE(session_.wait_for_text("Baud(")) << session_.describe();
  // A blank keeps the rate of 38400, so the stop bits are the one field that changes in the row
  // expected below.
  answer("");
  ASSERT_TRUE(session_.wait_for_text(row_text(3, "Zero stop bits", "555-0110", 'N', 8, "2", 38400)))
      << session_.describe();
  // The row on the screen does not prove that the file was written, so the file is read until it
  // holds the new value.
  ASSERT_TRUE(torvane_e2e::wait_until([&] { return std::string(entry_of(read_file("torvane.pho"), 3).stop_bits) == "2"; }))
      << session_.describe();
  answer("");

  // The line took every setting it was given: nothing was refused, here
  // or among the error lines the program repeats as it ends.
  ASSERT_TRUE(session_.keys({"M-x"}));
  ASSERT_TRUE(session_.wait_for_text("Exit Program? (Y/N) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("Y"));
  int code = -1;
  ASSERT_TRUE(session_.wait_for_exit(&code)) << session_.describe();
  EXPECT_EQ(session_.describe().find("Line characteristics error"), std::string::npos) << session_.describe();
}

// Line settings the port refuses (a damaged entry's parity letter) are told
// on the terminal screen, where the dial goes on: on the directory screen
// the error was gone with it.
TEST_F(Directory, LineSettingsThePortRefusesAreToldWhereTheDialGoesOn) {
  start({{"torvane.pho", phone_file({{4, phone_entry("Odd parity", "555-0110", 'X', 8, "1", 2400)}})},
         {"vmodem.book", "5550110 busy\n"}});
  open_directory();
  answer("4");
  ASSERT_TRUE(session_.wait_for_text("Change, Dial(tone), PulseDial, Quit (C,D,P,Q) =>")) << session_.describe();
  ASSERT_TRUE(session_.type("d"));
  ASSERT_TRUE(session_.wait_for_text("Dialing \"Odd parity\"")) << session_.describe();
  // The searched text spans two screen lines, so the message has to appear with exactly this line
  // break.
  EXPECT_TRUE(session_.wait_for_text(" The port refused the line settings of \"Odd parity\":\n"
                                     " 2400 bit/s, parity X, 8 data bits, 1 stop bit; the line keeps its own"))
      << session_.describe();
  ASSERT_TRUE(session_.keys({"Escape"}));
  ASSERT_TRUE(session_.wait_for_text("Redial Aborted")) << session_.describe();
}

// A window smaller than the screen lists as many entries as it shows, every
// one of them readable, and pages by that many.
class DirectoryInASmallWindow : public Directory, public ::testing::WithParamInterface<int> {};

TEST_P(DirectoryInASmallWindow, ListsWhatTheWindowShowsAndPagesByIt) {
  std::map<int, torvane::PhoneEntry> entries;
  // All 200 entries get a name and phone of their own, so a row found on the screen can belong to
  // one entry only.
  for (int n = 1; n <= 200; ++n) entries[n] = phone_entry("Board " + std::to_string(n), "555-" + std::to_string(1000 + n));
  // The window height has to be set before start(), which creates the session.
  window_rows_ = GetParam();
  start({{"torvane.pho", phone_file(entries)}});
  ASSERT_TRUE(session_.wait_for_text("torvane.0")) << session_.describe();
  ASSERT_TRUE(session_.keys({"M-d"}));
  // Five rows of the window are not used for entries: 20 rows list 15 entries and 16 rows list 11.
  const int per_page = GetParam() - 5;
  // Visits three pages: 1 to 15, 16 to 30 and 31 to 45 in the window of 20 rows; 1 to 11, 12 to 22
  // and 23 to 33 in that of 16.
  for (int top = 1; top <= 1 + 2 * per_page; top += per_page) {
    const int last = top + per_page - 1;
    ASSERT_TRUE(session_.wait_for_text("Enter Record# (Range: " + std::to_string(top) + " to " + std::to_string(last) + ","))
        << session_.describe();
    const std::string screen = session_.screen();
    // The whole row is searched for, so an entry that is cut off or scrolled out of the window
    // fails here.
    for (int n = top; n <= last; ++n)
      EXPECT_NE(screen.find(row_text(n, "Board " + std::to_string(n), "555-" + std::to_string(1000 + n), 'N', 8, "1",
                                     38400)),
                std::string::npos)
          << "entry " << n << " is not in sight\n" << session_.describe();
    answer("D");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryInASmallWindow, ::testing::Values(20, 16),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// A damaged file's control bytes (line ends, an escape sequence, a
// backspace, a tab, a bell) are shown in their fields as '?' instead of
// moving the cursor: every other field and row stays where it belongs.
TEST_F(Directory, ControlBytesOfADamagedFileStayInTheirFields) {
  start({{"torvane.pho", phone_file({{1, phone_entry("Before", "555-0101")},
                                     {2, phone_entry("Bad\r\n\x1b[2Jname\b\t\a", "555\x1b[5A-0102")},
                                     {3, phone_entry("Odd parity byte", "555-0103", '\x1b', 8, "1\n")},
                                     {4, phone_entry("After", "555-0104")}})}});
  open_directory();
  const std::vector<std::string> rows = session_.rows();
  ASSERT_GE(rows.size(), 20u) << session_.describe();
  EXPECT_EQ(rows[0], row_text(1, "Before", "555-0101", 'N', 8, "1", 38400)) << session_.describe();
  EXPECT_EQ(rows[1], row_text(2, "Bad???[2Jname???", "555?[5A-0102", 'N', 8, "1", 38400)) << session_.describe();
  EXPECT_EQ(rows[2], row_text(3, "Odd parity byte", "555-0103", '?', 8, "1?", 38400)) << session_.describe();
  EXPECT_EQ(rows[3], row_text(4, "After", "555-0104", 'N', 8, "1", 38400)) << session_.describe();
  // The untouched entries are checked by number alone; it shows that no row was pushed down or
  // overwritten.
  for (int n = 5; n <= 20; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d║", n);
    EXPECT_EQ(rows[n - 1].rfind(number, 0), 0u) << session_.describe();
  }
  EXPECT_TRUE(session_.wait_for_text("Enter Record# (Range: 1 to 20")) << session_.describe();
}

// A directory file that is short or full of garbage is listed as it is,
// and the program goes on.
TEST_F(Directory, ShortOrGarbledFileIsListedWithoutHarm) {
  std::string garbage;
  // A fixed seed gives the same garbage on each run. Unsigned overflow wraps by definition, and
  // the 0x80 bit puts all 14000 bytes in the range 0x80 to 0xFF.
  for (unsigned v = 7; garbage.size() < 14000; v = v * 1103515245u + 12345u)
    garbage += static_cast<char>(0x80 | ((v >> 16) & 0x7F));
  std::string whole = phone_file({{1, phone_entry("Demo board", "555-0100")}});
  // Three files, each with a session of its own: 100 bytes, which hold entry 1 whole and 30 bytes
  // of entry 2; a full-sized file of garbage; and an empty file.
  for (const std::string& file : {whole.substr(0, 100), garbage, std::string()}) {
    Session s;
    start({{"torvane.pho", file}}, {}, &s);
    open_directory(&s);
    // Only the cut file has a known first entry to look for; with the other two, the test is that
    // the directory opens and can be left.
    if (file.size() == 100) {
      EXPECT_EQ(s.rows()[0].rfind("001║Demo board", 0), 0u) << s.describe();
    }
    answer("", &s);  // leave the directory
    ASSERT_TRUE(s.wait_for_no_text("Enter Record#")) << s.describe();
    // The length is taken before typing, so the search below looks only at bytes sent after this
    // point and proves that the keyboard reaches the modem again.
    size_t before = s.trace().sent.size();
    ASSERT_TRUE(s.type("ATI0"));
    ASSERT_TRUE(s.keys({"Enter"}));
    ASSERT_TRUE(torvane_e2e::wait_until([&] { return s.trace().sent.find("ATI0\r", before) != std::string::npos; }))
        << s.describe();
    EXPECT_FALSE(s.exited()) << s.describe();
  }
}

}  // namespace
}  // namespace torvane_e2e_program

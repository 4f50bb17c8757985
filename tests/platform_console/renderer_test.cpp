// The frame builder against libvterm: every cell the terminal shows after a
// frame is the model's cell.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/console/console_model.h"
#include "platform/console/console_renderer.h"
#include "tests/platform_console/reference_terminal.h"

namespace {

using console_test::ReferenceTerminal;
using platform::Cell;
using platform::FrameBuilder;
using platform::ScreenModel;

// Autowrap off, as the renderer sets it on the real terminal.
constexpr char kSetup[] = "\x1b[?7l";

// The builder remembers what it last sent, so each call returns only the bytes that lead on from
// the frame before. Feed every result to the same terminal in order; a dropped one leaves the
// terminal behind the builder's idea of it.
std::string frame(FrameBuilder& builder, const ScreenModel& model, unsigned bells = 0) {
  std::string out;
  builder.build(model, bells, &out);
  return out;
}

// Compares every window cell; returns the first difference or "".
std::string difference(const ReferenceTerminal& term, const ScreenModel& model, int view_top = 0) {
  for (int r = 0; r < term.rows(); ++r)
    for (int c = 0; c < term.cols(); ++c) {
      // Window row r shows model row view_top + r: with view_top 16, window row 24 is compared
      // with model row 40.
      int mr = view_top + r;
      // Window cells outside the model have no cell to compare with, so they need only look empty:
      // never written (0) or a space. Their colours are not checked.
      if (mr >= model.rows || c >= platform::kScreenColumns) {
        if (term.code_point(r, c) != 0 && term.code_point(r, c) != ' ')
          return "not blank at " + std::to_string(r) + "," + std::to_string(c);
        continue;
      }
      Cell want = model.cell(mr, c);
      if (!term.shows(r, c, want))
        return "at " + std::to_string(r) + "," + std::to_string(c) + ": want byte " + std::to_string(want.ch) +
               " attr " + std::to_string(want.attr) + ", shown U+" + std::to_string(term.code_point(r, c)) +
               " attr " + std::to_string(term.attribute(r, c));
    }
  return "";
}

TEST(RendererTest, AllGlyphsReachTheTerminal) {
  ScreenModel model;
  // One cell per byte value in index order, 80 to a row: byte 200 lands at row 2, column 40.
  for (int b = 0; b < 256; ++b) model.cells[static_cast<size_t>(b)] = Cell{static_cast<uint8_t>(b), 0x07};
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  term.feed(frame(builder, model));
  EXPECT_EQ(difference(term, model), "");
  // The low bytes must arrive as glyphs, not as control codes. This holds the code points to a
  // bound of their own, because difference() takes its expectation from cp437_to_unicode and would
  // agree with a table that passed these bytes through.
  for (int b = 1; b < 32; ++b) EXPECT_GE(term.code_point(b / 80, b % 80), 0x80u) << b;
}

TEST(RendererTest, AllColourPairsReachTheTerminal) {
  ScreenModel model;
  // Cells three apart leave default cells between them, so the colours have to be switched back
  // and forth. Attribute 255 sits at index 765, row 9, column 45, and the characters stay within
  // '!' to 'z'.
  for (int attr = 0; attr < 256; ++attr)
    model.cells[static_cast<size_t>(attr) * 3] = Cell{static_cast<uint8_t>('!' + attr % 90), static_cast<uint8_t>(attr)};
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  term.feed(frame(builder, model));
  EXPECT_EQ(difference(term, model), "");
  // Bright foregrounds go as 90-97, not as bold.
  EXPECT_NE(platform::sgr_of_attribute(0x0C).find("91"), std::string::npos);
  // 0x8C is 0x0C with the blink bit 0x80 added; SGR 5 is blink.
  EXPECT_NE(platform::sgr_of_attribute(0x8C).find("5;"), std::string::npos);
}

TEST(RendererTest, OnlyChangedCellsAreSent) {
  ScreenModel model;
  for (size_t i = 0; i < 2000; ++i) model.cells[i] = Cell{static_cast<uint8_t>('a' + i % 26), 0x1E};
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  std::string first = frame(builder, model);
  term.feed(first);
  EXPECT_GT(first.size(), 2000u);
  EXPECT_EQ(frame(builder, model), "");  // nothing changed, nothing sent
  // Index 85 is row 1, column 5, and 1999 is the bottom right corner. The 80-byte limit below
  // leaves room for two cursor moves with colours, but not for repainting 2000 cells.
  model.cells[85] = Cell{'#', 0x4F};
  model.cells[1999] = Cell{0xDB, 0x02};
  std::string second = frame(builder, model);
  term.feed(second);
  EXPECT_LT(second.size(), 80u);
  EXPECT_EQ(difference(term, model), "");
}

TEST(RendererTest, CursorIsHiddenWhileDrawingAndShownWhereTheModelHasIt) {
  ScreenModel model;
  model.cursor_row = 7;
  model.cursor_col = 33;
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  std::string out = frame(builder, model);
  // rfind with position 0 is a prefix test: the hide sequence must come before any drawing, and
  // the show sequence must be the last six bytes.
  EXPECT_EQ(out.rfind("\x1b[?25l", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h");
  term.feed(out);
  EXPECT_EQ(term.cursor().row, 7);
  EXPECT_EQ(term.cursor().col, 33);
  EXPECT_TRUE(term.cursor_visible());

  model.shape = platform::CursorShape{0, 7, true};
  term.feed(frame(builder, model));
  EXPECT_EQ(term.cursor_shape(), VTERM_PROP_CURSORSHAPE_BLOCK);
  model.shape.visible = false;
  term.feed(frame(builder, model));
  EXPECT_FALSE(term.cursor_visible());
  model.shape = platform::CursorShape{};
  out = frame(builder, model);
  // The default shape is checked in the bytes, since "0 q" hands the choice of shape back to the
  // terminal.
  EXPECT_NE(out.find("\x1b[0 q"), std::string::npos);
  term.feed(out);
  EXPECT_TRUE(term.cursor_visible());
}

TEST(RendererTest, BellsRing) {
  ScreenModel model;
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(frame(builder, model));
  term.feed(frame(builder, model, 1));
  EXPECT_EQ(term.bells(), 1);
  term.feed(frame(builder, model, 50));  // a burst rings briefly
  // The count went from 1 to 3, so 50 requested bells came out as two.
  EXPECT_EQ(term.bells(), 3);
}

TEST(RendererTest, TallModelKeepsTheCursorRowsVisible) {
  ScreenModel model;
  model.resize(50);
  // The digits repeat every ten rows, but the attribute is the row number, so a view that is off
  // by ten rows still fails the comparison.
  for (int r = 0; r < 50; ++r) model.fill(r, 0, Cell{static_cast<uint8_t>('0' + r % 10), static_cast<uint8_t>(r)}, 80);
  FrameBuilder builder;
  builder.set_window(25, 80);
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  model.cursor_row = 40;
  term.feed(frame(builder, model));
  // The view moves just far enough to put row 40 on the last of 25 lines: 40 - 24 = 16. Row 3
  // later lies above the view, which then starts at row 3 itself.
  EXPECT_EQ(builder.view_top(), 16);
  EXPECT_EQ(difference(term, model, 16), "");
  EXPECT_EQ(term.cursor().row, 24);
  model.cursor_row = 30;  // still in view: the view stays
  term.feed(frame(builder, model));
  EXPECT_EQ(builder.view_top(), 16);
  model.cursor_row = 3;
  term.feed(frame(builder, model));
  EXPECT_EQ(builder.view_top(), 3);
  EXPECT_EQ(difference(term, model, 3), "");
  EXPECT_EQ(term.cursor().row, 0);
}

// A clear of the whole screen sends the view to the top, where what comes
// next is drawn, even when the cursor is still in sight of the old view.
TEST(RendererTest, TallModelShowsItsTopAfterAClear) {
  ScreenModel model;
  model.resize(50);
  FrameBuilder builder;
  builder.set_window(25, 80);
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  model.cursor_row = 40;
  term.feed(frame(builder, model));
  EXPECT_EQ(builder.view_top(), 16);
  for (int r = 0; r < 22; ++r) model.fill(r, 0, Cell{static_cast<uint8_t>('a' + r), 7}, 80);
  // The cells are filled directly, so the clear has to be counted by hand. Without it row 21 would
  // still lie within rows 16 to 40 and the view would stay there.
  ++model.clears;
  model.cursor_row = 21;
  term.feed(frame(builder, model));
  EXPECT_EQ(builder.view_top(), 0);
  EXPECT_EQ(difference(term, model, 0), "");
  model.cursor_row = 30;  // and follows the cursor from there
  term.feed(frame(builder, model));
  EXPECT_EQ(builder.view_top(), 6);
}

TEST(RendererTest, WindowOtherThanTheModel) {
  ScreenModel model;
  for (size_t i = 0; i < 2000; ++i) model.cells[i] = Cell{'x', 0x30};
  FrameBuilder builder;
  builder.set_window(40, 100);
  ReferenceTerminal big(40, 100);
  big.feed(kSetup);
  big.feed(frame(builder, model));
  EXPECT_EQ(difference(big, model), "");

  // The new terminal starts empty while the model's cells are unchanged, so the comparison holds
  // only if a new window size makes the builder send everything again.
  builder.set_window(20, 60);
  ReferenceTerminal small(20, 60);
  small.feed(kSetup);
  model.cursor_row = 24;
  model.cursor_col = 79;
  small.feed(frame(builder, model));
  // Rows scroll, 24 - 19 = 5, but columns do not: the cursor at column 79 is held at the last
  // visible one, 59.
  EXPECT_EQ(difference(small, model, 5), "");
  EXPECT_EQ(small.cursor().row, 19);
  EXPECT_EQ(small.cursor().col, 59);
}

TEST(RendererTest, InvalidateRepaintsADamagedTerminal) {
  ScreenModel model;
  for (size_t i = 0; i < 2000; ++i) model.cells[i] = Cell{0xB1, 0x19};
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  term.feed(frame(builder, model));
  term.feed("\x1b[0m\x1b[2J\x1b[Hsomebody else wrote here");  // a shell, say
  // The model has not changed, so without this call the next frame would be empty and the foreign
  // text would stay.
  builder.invalidate();
  term.feed(frame(builder, model));
  EXPECT_EQ(difference(term, model), "");
}

TEST(RendererTest, RandomChangesStayInStep) {
  std::mt19937 rng(4711);
  ScreenModel model;
  FrameBuilder builder;
  ReferenceTerminal term(25, 80);
  term.feed(kSetup);
  for (int round = 0; round < 300; ++round) {
    int changes = static_cast<int>(rng() % 40);
    for (int i = 0; i < changes; ++i) {
      size_t at = rng() % 2000;
      model.cells[at] = Cell{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    }
    if (rng() % 10 == 0) model.scroll_up(0, 24, 1 + static_cast<int>(rng() % 3), Cell{' ', static_cast<uint8_t>(rng())});
    model.cursor_row = static_cast<int>(rng() % 25);
    model.cursor_col = static_cast<int>(rng() % 80);
    term.feed(frame(builder, model));
    // Stops at the first bad round, because a stale cell would carry over into the rounds after it
    // and hide where the trouble began.
    ASSERT_EQ(difference(term, model), "") << "round " << round;
    ASSERT_EQ(term.cursor().row, model.cursor_row);
    ASSERT_EQ(term.cursor().col, model.cursor_col);
  }
}

}  // namespace

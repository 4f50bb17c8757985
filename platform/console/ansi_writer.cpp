#include "platform/console/ansi_writer.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// What a byte is to the parser. Which of them are text depends on the state:
// in text, everything but BEL, BS, TAB, LF, CR and ESC is a cell (the PC has
// a glyph for each control code).
enum ByteClass : uint8_t {
  kText,      // other control codes, 0x80-0xFF
  kBel,       // 0x07
  kControl,   // BS, TAB, LF, CR
  kEsc,       // 0x1B
  kCancel,    // CAN, SUB: abandon a sequence
  kDigit,     // 0-9
  kColon,     // :
  kSemicolon, // ;
  kPrivate,   // < = > ?
  kInter,     // space and !"#$%&'()*+,-./
  kCsiIntro,  // [
  kStrIntro,  // ] P X ^ _ start a string that runs to BEL or ESC
  kFinal,     // the rest of @ to ~
  kDel,       // 0x7F
  kNul,       // 0x00: line padding, never a cell
  kClassCount
};

constexpr ByteClass class_of(int b) {
  if (b == 0x00) return kNul;
  if (b == 0x07) return kBel;
  if (b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D) return kControl;
  if (b == 0x1B) return kEsc;
  if (b == 0x18 || b == 0x1A) return kCancel;
  if (b < 0x20 || b >= 0x80) return kText;
  if (b == 0x7F) return kDel;
  if (b < 0x30) return kInter;
  if (b <= 0x39) return kDigit;
  if (b == 0x3A) return kColon;
  if (b == 0x3B) return kSemicolon;
  if (b <= 0x3F) return kPrivate;
  if (b == '[') return kCsiIntro;
  if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') return kStrIntro;
  return kFinal;
}

struct ClassTable {
  ByteClass of[256];
};
constexpr ClassTable make_class_table() {
  ClassTable t{};
  for (int b = 0; b < 256; ++b) t.of[b] = class_of(b);
  return t;
}
constexpr ClassTable kClasses = make_class_table();

enum Action : uint8_t {
  kNone,        // consume the byte
  kPrint,       // a cell
  kExecute,     // BEL, BS, TAB, LF, CR (also inside a sequence, as terminals do)
  kBeginEscape,
  kBeginCsi,
  kParamDigit,
  kParamNext,
  kMarker,      // a private marker, valid only before the parameters
  kDispatchCsi,
  kDispatchEsc,
};

struct Transition {
  Action action;
  AnsiWriter::State next;
};

using S = AnsiWriter::State;
constexpr S G = S::kGround, E = S::kEscape, EI = S::kEscInter, CP = S::kCsiParam, CI = S::kCsiInter,
            IG = S::kCsiIgnore, ST = S::kString;

// The parser: for each state and byte class, what to do and where to go.
// Columns: Text, Bel, Control, Esc, Cancel, Digit, Colon, Semicolon,
// Private, Inter, CsiIntro, StrIntro, Final, Del, Nul.
constexpr Transition kTable[S::kStateCount][kClassCount] = {
    // Ground: text is cells.
    {{kPrint, G}, {kExecute, G}, {kExecute, G}, {kBeginEscape, E}, {kPrint, G}, {kPrint, G},
     {kPrint, G}, {kPrint, G}, {kPrint, G}, {kPrint, G}, {kPrint, G}, {kPrint, G}, {kPrint, G},
     {kPrint, G}, {kNone, G}},
    // Escape: ESC seen. A stray text byte drops the ESC and is shown.
    {{kPrint, G}, {kExecute, E}, {kExecute, E}, {kBeginEscape, E}, {kNone, G}, {kDispatchEsc, G},
     {kDispatchEsc, G}, {kDispatchEsc, G}, {kDispatchEsc, G}, {kNone, EI}, {kBeginCsi, CP},
     {kNone, ST}, {kDispatchEsc, G}, {kNone, E}, {kNone, E}},
    // EscInter: ESC and intermediates (character sets and the like): consumed.
    {{kPrint, G}, {kExecute, EI}, {kExecute, EI}, {kBeginEscape, E}, {kNone, G}, {kNone, G},
     {kNone, G}, {kNone, G}, {kNone, G}, {kNone, EI}, {kNone, G}, {kNone, G}, {kNone, G},
     {kNone, EI}, {kNone, EI}},
    // CsiParam: ESC [ and parameters.
    {{kNone, IG}, {kExecute, CP}, {kExecute, CP}, {kBeginEscape, E}, {kNone, G}, {kParamDigit, CP},
     {kNone, IG}, {kParamNext, CP}, {kMarker, CP}, {kNone, CI}, {kDispatchCsi, G},
     {kDispatchCsi, G}, {kDispatchCsi, G}, {kNone, CP}, {kNone, CP}},
    // CsiInter: intermediates after the parameters; nothing we know has them.
    {{kNone, IG}, {kExecute, CI}, {kExecute, CI}, {kBeginEscape, E}, {kNone, G}, {kNone, IG},
     {kNone, IG}, {kNone, IG}, {kNone, IG}, {kNone, CI}, {kNone, G}, {kNone, G}, {kNone, G},
     {kNone, CI}, {kNone, CI}},
    // CsiIgnore: a malformed sequence, consumed up to its final byte.
    {{kNone, IG}, {kExecute, IG}, {kExecute, IG}, {kBeginEscape, E}, {kNone, G}, {kNone, IG},
     {kNone, IG}, {kNone, IG}, {kNone, IG}, {kNone, IG}, {kNone, G}, {kNone, G}, {kNone, G},
     {kNone, IG}, {kNone, IG}},
    // String (OSC, DCS, ...): consumed up to BEL or ESC (ESC \ ends it).
    // A line's end ends it too: none of the strings we meet holds one, and
    // a line-noise ESC followed by P, X, ], ^ or _ would otherwise take
    // every line of plain text after it off the screen.
    {{kNone, ST}, {kNone, G}, {kExecute, G}, {kBeginEscape, E}, {kNone, G}, {kNone, ST},
     {kNone, ST}, {kNone, ST}, {kNone, ST}, {kNone, ST}, {kNone, ST}, {kNone, ST}, {kNone, ST},
     {kNone, ST}, {kNone, ST}},
};

struct TextTable {
  bool is_text[256];
};
constexpr TextTable make_text_table() {
  TextTable t{};
  for (int b = 0; b < 256; ++b) t.is_text[b] = kTable[S::kGround][kClasses.of[b]].action == kPrint;
  return t;
}
constexpr TextTable kGroundText = make_text_table();

// ANSI colour numbers (red first) to PC colours (blue first).
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

void AnsiWriter::reset() {
  state_ = kGround;
  param_count_ = 0;
  private_marker_ = 0;
  foreground_ = 7;
  background_ = 0;
  bold_ = blink_ = reverse_ = concealed_ = false;
  update_attribute();
  wrap_ = true;
  saved_row_ = saved_col_ = 0;
}

void AnsiWriter::write(ScreenModel& model, const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (state_ == kGround) {
      size_t j = i;
      while (j < len && kGroundText.is_text[data[j]]) ++j;
      if (j > i) {
        print_run(model, data + i, j - i);
        i = j;
        continue;
      }
    }
    uint8_t byte = data[i++];
    const Transition& t = kTable[state_][kClasses.of[byte]];
    state_ = t.next;
    switch (t.action) {
      case kNone:
        break;
      case kPrint:
        print_run(model, &byte, 1);
        break;
      case kExecute:
        execute(model, byte);
        break;
      case kBeginEscape:
        break;
      case kBeginCsi:
        param_count_ = 0;
        private_marker_ = 0;
        std::memset(params_, 0, sizeof params_);
        break;
      case kParamDigit: {
        if (param_count_ == 0) param_count_ = 1;
        int index = param_count_ - 1;
        if (index < kMaxParams)
          params_[index] = std::min(params_[index] * 10 + (byte - '0'), kMaxParamValue);
        break;
      }
      case kParamNext:
        if (param_count_ == 0) param_count_ = 1;
        if (param_count_ <= kMaxParams) ++param_count_;
        break;
      case kMarker:
        if (param_count_ != 0 || private_marker_ != 0)
          state_ = kCsiIgnore;
        else
          private_marker_ = byte;
        break;
      case kDispatchCsi:
        csi_dispatch(model, byte);
        break;
      case kDispatchEsc:
        // The DEC save and restore of the cursor; other ESC sequences
        // (keypad modes, resets) mean nothing on this screen.
        if (byte == '7') {
          saved_row_ = model.cursor_row;
          saved_col_ = model.cursor_col;
        } else if (byte == '8') {
          model.cursor_row = std::min(saved_row_, model.rows - 1);
          model.cursor_col = saved_col_;
          model.changed();
        }
        break;
    }
  }
}

void AnsiWriter::print_run(ScreenModel& model, const uint8_t* data, size_t len) {
  model.cursor_row = std::clamp(model.cursor_row, 0, model.rows - 1);
  model.cursor_col = std::clamp(model.cursor_col, 0, kScreenColumns - 1);
  const uint8_t attr = attr_;
  while (len > 0) {
    Cell* row = model.row_cells(model.cursor_row);
    int col = model.cursor_col;
    size_t room = static_cast<size_t>(kScreenColumns - col);
    size_t n = std::min(len, room);
    for (size_t k = 0; k < n; ++k) row[col + static_cast<int>(k)] = Cell{data[k], attr};
    data += n;
    len -= n;
    if (n < room) {
      model.cursor_col = col + static_cast<int>(n);
    } else if (wrap_) {
      // Wraps as soon as the last column is written: on the bottom row the
      // screen scrolls at once.
      model.cursor_col = 0;
      line_feed(model);
    } else {
      // Without wrap the last column takes every further character.
      if (len > 0) {
        row[kScreenColumns - 1] = Cell{data[len - 1], attr};
        len = 0;
      }
      model.cursor_col = kScreenColumns - 1;
    }
  }
  model.changed();
}

void AnsiWriter::line_feed(ScreenModel& model) {
  if (model.cursor_row + 1 < model.rows)
    ++model.cursor_row;
  else
    model.scroll_up(0, model.rows - 1, 1, Cell{' ', attr_});
}

void AnsiWriter::execute(ScreenModel& model, uint8_t byte) {
  switch (byte) {
    case 0x07:
      ++model.bells;
      break;
    case 0x08:
      if (model.cursor_col > 0) --model.cursor_col;
      break;
    case 0x09:
      model.cursor_col = std::min((model.cursor_col / 8 + 1) * 8, kScreenColumns - 1);
      break;
    case 0x0A:
      line_feed(model);
      break;
    case 0x0D:
      model.cursor_col = 0;
      break;
    default:
      break;
  }
  model.changed();
}

int AnsiWriter::param(int index, int fallback) const {
  if (index >= std::min(param_count_, kMaxParams) || params_[index] == 0) return fallback;
  return params_[index];
}

void AnsiWriter::csi_dispatch(ScreenModel& model, uint8_t final_byte) {
  if (private_marker_ != 0) {
    // ESC[=7h / ESC[=7l (ANSI.SYS) and ESC[?7h / ESC[?7l (DEC) switch wrap.
    if ((private_marker_ == '=' || private_marker_ == '?') && (final_byte == 'h' || final_byte == 'l')) {
      for (int i = 0; i < std::min(param_count_, kMaxParams); ++i)
        if (params_[i] == 7) wrap_ = final_byte == 'h';
    }
    return;
  }
  const int last_row = model.rows - 1;
  const int last_col = kScreenColumns - 1;
  int& row = model.cursor_row;
  int& col = model.cursor_col;
  const Cell blank{' ', attr_};
  switch (final_byte) {
    case 'A':
      row = std::max(row - param(0, 1), 0);
      break;
    case 'B':
      row = std::min(row + param(0, 1), last_row);
      break;
    case 'C':
      col = std::min(col + param(0, 1), last_col);
      break;
    case 'D':
      col = std::max(col - param(0, 1), 0);
      break;
    case 'E':
      row = std::min(row + param(0, 1), last_row);
      col = 0;
      break;
    case 'F':
      row = std::max(row - param(0, 1), 0);
      col = 0;
      break;
    case 'G':
      col = std::min(param(0, 1), kScreenColumns) - 1;
      break;
    case 'd':
      row = std::min(param(0, 1), model.rows) - 1;
      break;
    case 'H':
    case 'f':
      row = std::min(param(0, 1), model.rows) - 1;
      col = std::min(param(1, 1), kScreenColumns) - 1;
      break;
    case 'J':
      switch (param(0, 0)) {
        case 0:
          model.fill(row, col, blank, model.rows * kScreenColumns);
          break;
        case 1:
          model.fill(0, 0, blank, row * kScreenColumns + col + 1);
          break;
        case 2:
          // ANSI.SYS homes the cursor as it clears.
          model.clear(blank);
          ++model.clears;
          row = 0;
          col = 0;
          break;
        default:
          break;
      }
      break;
    case 'K':
      switch (param(0, 0)) {
        case 0:
          model.fill(row, col, blank, kScreenColumns - col);
          break;
        case 1:
          model.fill(row, 0, blank, col + 1);
          break;
        case 2:
          model.fill(row, 0, blank, kScreenColumns);
          break;
        default:
          break;
      }
      break;
    case 's':
      saved_row_ = row;
      saved_col_ = col;
      break;
    case 'u':
      row = std::min(saved_row_, last_row);
      col = saved_col_;
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < std::min(param_count_, kMaxParams); ++i)
        if (params_[i] == 7) wrap_ = final_byte == 'h';
      break;
    case 'm':
      select_graphic_rendition();
      break;
    default:
      break;
  }
  model.changed();
}

void AnsiWriter::select_graphic_rendition() {
  int count = std::max(1, std::min(param_count_, kMaxParams));
  for (int i = 0; i < count; ++i) {
    int p = params_[i];
    if (p >= 30 && p <= 37) {
      foreground_ = kAnsiToPc[p - 30];
    } else if (p >= 40 && p <= 47) {
      background_ = kAnsiToPc[p - 40];
    } else if (p >= 90 && p <= 97) {
      foreground_ = kAnsiToPc[p - 90];
      bold_ = true;
    } else if (p >= 100 && p <= 107) {
      background_ = kAnsiToPc[p - 100];
    } else {
      switch (p) {
        case 0:
          foreground_ = 7;
          background_ = 0;
          bold_ = blink_ = reverse_ = concealed_ = false;
          break;
        case 1:
          bold_ = true;
          break;
        case 5:
        case 6:
          blink_ = true;
          break;
        case 7:
          reverse_ = true;
          break;
        case 8:
          concealed_ = true;
          break;
        case 22:
          bold_ = false;
          break;
        case 25:
          blink_ = false;
          break;
        case 27:
          reverse_ = false;
          break;
        case 28:
          concealed_ = false;
          break;
        case 39:
          foreground_ = 7;
          break;
        case 49:
          background_ = 0;
          break;
        case 38:
        case 48:
          // Extended colours (5;n or 2;r;g;b) have no PC attribute: skip
          // their values so that they are not read as blink or the like.
          if (i + 1 < count && params_[i + 1] == 5)
            i += 2;
          else if (i + 1 < count && params_[i + 1] == 2)
            i += 4;
          break;
        default:
          break;
      }
    }
  }
  update_attribute();
}

void AnsiWriter::update_attribute() {
  int fg = reverse_ ? background_ : foreground_;
  int bg = reverse_ ? foreground_ : background_;
  bool bright = bold_;
  if (concealed_) {
    fg = bg;
    bright = false;
  }
  attr_ = static_cast<uint8_t>((blink_ ? 0x80 : 0) | (bg << 4) | (bright ? 8 : 0) | fg);
}

}  // namespace platform

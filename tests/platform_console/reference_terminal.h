// libvterm as a reference terminal: the renderer's bytes go in, and the
// cells it shows are compared with the screen model. It only ever sees
// what the renderer sent, never the program's own ANSI stream (libvterm
// reads that differently: no homing on 2J, late wrap, no ESC[s/ESC[u).
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>

#include "platform/console/console.h"

namespace console_test {

class ReferenceTerminal {
 public:
  ReferenceTerminal(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_ = VTermScreenCallbacks{};
    callbacks_.settermprop = &ReferenceTerminal::on_prop;
    callbacks_.bell = &ReferenceTerminal::on_bell;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~ReferenceTerminal() { vterm_free(vt_); }
  ReferenceTerminal(const ReferenceTerminal&) = delete;
  ReferenceTerminal& operator=(const ReferenceTerminal&) = delete;

  void feed(const std::string& bytes) {
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }

  void resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The code point shown at a position (0 for a never-written cell).
  uint32_t code_point(int row, int col) const { return cell(row, col).chars[0]; }

  // The PC attribute that the shown colours stand for, or -1 when the cell
  // has colours no PC attribute makes (default colours, bold and the like).
  int attribute(int row, int col) const {
    VTermScreenCell c = cell(row, col);
    if (!VTERM_COLOR_IS_INDEXED(&c.fg) || !VTERM_COLOR_IS_INDEXED(&c.bg)) return -1;
    if (c.attrs.bold || c.attrs.reverse || c.attrs.underline || c.attrs.italic) return -1;
    int fg = c.fg.indexed.idx;
    int bg = c.bg.indexed.idx;
    if (fg > 15 || bg > 7) return -1;
    static constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int pc_fg = kAnsiToPc[fg & 7] | (fg & 8);
    return (c.attrs.blink ? 0x80 : 0) | kAnsiToPc[bg] << 4 | pc_fg;
  }

  // Whether the cell at a position shows the model's cell.
  bool shows(int row, int col, platform::Cell want) const {
    return code_point(row, col) == platform::cp437_to_unicode(want.ch) && attribute(row, col) == want.attr;
  }

  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_screen() const { return alt_screen_; }
  int cursor_shape() const { return cursor_shape_; }
  int bells() const { return bells_; }

 private:
  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<ReferenceTerminal*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = val->boolean;
    if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape_ = val->number;
    return 1;
  }
  static int on_bell(void* user) {
    ++static_cast<ReferenceTerminal*>(user)->bells_;
    return 1;
  }

  int rows_;
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int cursor_shape_ = 0;
  int bells_ = 0;
};

}  // namespace console_test

// The ANSI.SYS writer: interprets the bytes the program writes to standard
// output (text, CR, LF, BS, BEL, TAB and the ESC [ sequences of ANSI.SYS and
// ANSI-BBS) into the screen model. The parser's state lives here between
// calls, so a sequence cut across two writes still works.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/console/console_model.h"

namespace platform {

class AnsiWriter {
 public:
  AnsiWriter() { reset(); }

  // Ground state, attribute 7, wrap on, saved position home.
  void reset();
  void write(ScreenModel& model, const uint8_t* data, size_t len);

  // The attribute that text is written in now.
  uint8_t attribute() const { return attr_; }
  bool wrap() const { return wrap_; }

  // Parser states; public for the transition table.
  enum State : uint8_t { kGround, kEscape, kEscInter, kCsiParam, kCsiInter, kCsiIgnore, kString, kStateCount };

 private:
  static constexpr int kMaxParams = 16;
  static constexpr int kMaxParamValue = 9999;

  void print_run(ScreenModel& model, const uint8_t* data, size_t len);
  void execute(ScreenModel& model, uint8_t byte);
  void line_feed(ScreenModel& model);
  void csi_dispatch(ScreenModel& model, uint8_t final_byte);
  void select_graphic_rendition();
  void update_attribute();
  int param(int index, int fallback) const;

  State state_ = kGround;
  int params_[kMaxParams];
  int param_count_ = 0;  // parameters begun, the one being read included
  uint8_t private_marker_ = 0;

  // Graphic rendition as ANSI.SYS keeps it: PC colours and the flags.
  int foreground_ = 7;
  int background_ = 0;
  bool bold_ = false;
  bool blink_ = false;
  bool reverse_ = false;
  bool concealed_ = false;
  uint8_t attr_ = 7;

  bool wrap_ = true;
  int saved_row_ = 0;
  int saved_col_ = 0;
};

}  // namespace platform

// Stand-in until this module is built: keeps the program linking.
#include "platform/keyboard.h"

namespace platform {

void KeyDecoder::feed(const uint8_t*, size_t, std::vector<KeyPress>*) {}
void KeyDecoder::expire(std::vector<KeyPress>*) {}

struct TerminalKeyboard::Impl {};
TerminalKeyboard::TerminalKeyboard(int) {}
TerminalKeyboard::~TerminalKeyboard() = default;
bool TerminalKeyboard::read_key(KeyPress*, bool) { return false; }
int TerminalKeyboard::enter_raw_mode() { return 0; }
void TerminalKeyboard::leave_raw_mode() {}

void ScriptedKeyboard::push(KeyPress key) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.push_back(key);
}
// push takes the lock for each character, so holding mutex_ here would deadlock, and another
// thread's keys can land between two characters of the text.
void ScriptedKeyboard::push_text(const char* text) {
  for (; *text; ++text) push(KeyPress{static_cast<uint8_t>(*text), 0});
}
bool ScriptedKeyboard::read_key(KeyPress* out, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty queue leaves *out untouched.
  if (keys_.empty()) return false;
  *out = keys_.front();
  keys_.pop_front();
  return true;
}
size_t ScriptedKeyboard::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

namespace {
ScriptedKeyboard idle_keyboard;
Keyboard* current = &idle_keyboard;
}  // namespace
Keyboard& keyboard() { return *current; }
// The pointer is borrowed, so k must stay alive until another keyboard is set; null brings back
// idle_keyboard, which keeps current from ever being null.
void set_keyboard(Keyboard* k) { current = k ? k : &idle_keyboard; }

}  // namespace platform

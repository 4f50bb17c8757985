/*
 * Plays the far end of a serial line inside the calls of the program under test, with no thread of
 * its own. Each byte given to write() is compared with the expectation at next_; once that is met,
 * advance() runs the steps behind it and fills rx_ and segments_ for read() and the queue and
 * event queries. Polls that find nothing go through idle(), which ends a stuck process, while
 * finished() turns the same state into a verdict and its message.
 */
#include "tests/uucp/scripted_line.h"

#include <cstdio>
#include <cstdlib>

#include "core/shared_state.h"

namespace torvane_test {

namespace {
// Polls with nothing to read and nothing left to send before the program is
// taken to be stuck. Tests run with a fast clock, so this is a short time.
constexpr int kStuckPolls = 3000;
}  // namespace

// Leading sends and carrier drops take effect here, before the line is registered. From then on
// next_ rests on an expect step or past the end, which write() relies on.
ScriptedLine::ScriptedLine(std::vector<LineStep> script) : script_(std::move(script)) { advance(); }

// Carries out the sends and carrier drops up to the next expectation.
void ScriptedLine::advance() {
  while (next_ < script_.size() && script_[next_].kind != LineStep::expect) {
    const LineStep& s = script_[next_];
    if (s.kind == LineStep::send) {
      rx_.insert(rx_.end(), s.bytes.begin(), s.bytes.end());
      // An empty send gets no segment: a zero at the front would keep readable() at 0 and hide all
      // later bytes.
      if (!s.bytes.empty()) {
        segments_.push_back(s.bytes.size());
        arrived_ = true;
      }
    } else if (s.kind == LineStep::silence) {
      silent_ = true;
    } else {
      carrier_ = false;
      torvane::shared().carrier_present = 0;
    }
    ++next_;
  }
}

void ScriptedLine::idle() {
  if (!rx_.empty() || silent_) {
    idle_polls_ = 0;
    return;
  }
  if (++idle_polls_ < kStuckPolls) return;
  std::string why;
  finished(&why);
  std::fprintf(stderr, "\nscripted line: the program waits for bytes that will never come\n%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

bool ScriptedLine::finished(std::string* why) const {
  if (!failure_.empty()) {
    *why = failure_;
    return false;
  }
  if (next_ < script_.size()) {
    *why = "unused step " + std::to_string(next_) + ": " +
           (script_[next_].kind == LineStep::expect ? "expect " : "send ") + visible(script_[next_].bytes) +
           " (matched " + std::to_string(matched_) + " bytes); written so far: " + visible(written_);
    return false;
  }
  return true;
}

size_t ScriptedLine::readable() const {
  if (segments_.empty()) return 0;
  size_t k = segments_.front();
  return chunk_ != 0 ? std::min(k, chunk_) : k;
}

int ScriptedLine::read(uint8_t* buffer, size_t n, size_t* got) {
  size_t k = std::min(n, readable());
  for (size_t i = 0; i < k; ++i) {
    buffer[i] = rx_.front();
    rx_.pop_front();
  }
  // A segment goes only when fully read: send("abc") with a chunk of 2 gives reads of 2 and 1.
  if (k > 0 && (segments_.front() -= k) == 0) segments_.pop_front();
  *got = k;
  if (k == 0) idle();
  return 0;
}

int ScriptedLine::write(const uint8_t* data, size_t n, size_t* written) {
  *written = n;
  flow_at_writes_.push_back({std::string(reinterpret_cast<const char*>(data), n), dcb_.flow});
  for (size_t i = 0; i < n; ++i) {
    written_.push_back(static_cast<char>(data[i]));
    // The first failure is kept; later bytes are still recorded but no longer matched.
    if (!failure_.empty()) continue;
    if (next_ >= script_.size()) {
      failure_ = "unexpected byte written at " + std::to_string(written_.size() - 1) + " after the script ended: " +
                 visible(written_.substr(written_.size() - 1 - std::min<size_t>(written_.size() - 1, 40)));
      continue;
    }
    const std::string& want = script_[next_].bytes;
    if (static_cast<char>(data[i]) != want[matched_]) {
      failure_ = "step " + std::to_string(next_) + " expected " + visible(want) + " but byte " +
                 std::to_string(matched_) + " differs; written: " +
                 visible(written_.substr(written_.size() - std::min<size_t>(written_.size(), matched_ + 1)));
      continue;
    }
    // With expect("SY") and then send("H"), the Y brings matched_ to 2 and H is readable before
    // this write returns.
    if (++matched_ == want.size()) {
      matched_ = 0;
      ++next_;
      advance();
    }
  }
  return 0;
}

int ScriptedLine::get_modem_input(uint8_t* signals) {
  *signals = carrier_ ? platform::kCarrierDetect : 0;
  return 0;
}

int ScriptedLine::get_receive_queue(platform::QueueCount* out) {
  size_t waiting = readable();
  *out = {static_cast<uint16_t>(std::min<size_t>(waiting, 4096)), 4096};
  if (waiting == 0) idle();
  return 0;
}

int ScriptedLine::get_event_word(uint16_t* out) {
  *out = arrived_ ? platform::kEventCharReceived : 0;
  // The event is reported again while bytes remain unread, so a partial read does not lose the
  // rest.
  arrived_ = !rx_.empty();
  return 0;
}

std::shared_ptr<ScriptedLine> install_line(std::vector<LineStep> script) {
  auto line = std::make_shared<ScriptedLine>(std::move(script));
  torvane::SharedState& s = torvane::shared();
  s.com_handle = platform::serial_register(line);
  // A script that opens with a carrier drop has already cleared carrier_ in the constructor, so
  // signals is 0 and the carrier stays off.
  if (s.carrier_present == 0 && line) {
    uint8_t signals = 0;
    line->get_modem_input(&signals);
    s.carrier_present = signals;
  }
  return line;
}

std::string visible(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace torvane_test

/*
 * Serves a program's serial calls from a script, all on the caller's thread. A write moves the
 * script forward byte by byte, and each completed expectation queues the sends behind it for later
 * reads. A mismatch does not fail the write call: it is recorded, and the test learns of it from
 * finished().
 */
#include "tests/uucp_g/scripted_peer.h"

#include <cstdio>
#include <cstdlib>

#include "core/shared_state.h"

namespace gtest_peer {

namespace {
// The program has waited this many empty reads with nothing left for the
// peer to send: it will never get what it waits for.
constexpr int kStuckReads = 200000;
}  // namespace

std::string hex(const Bytes& b) {
  std::string out;
  char piece[4];
  // Unsigned, because a signed 0xFF would print as FFFFFFFF; two digits, a space and the NUL just
  // fill piece.
  for (unsigned char c : b) {
    snprintf(piece, sizeof piece, "%02X ", c);
    out += piece;
  }
  return out;
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) { run_sends(); }

void ScriptedPeer::run_sends() {
  // On return next_ is at an expectation or past the end, which write() relies on.
  while (next_ < script_.size() && !script_[next_].expect) {
    for (unsigned char c : script_[next_].bytes) rx_.push_back(c);
    if (!script_[next_].bytes.empty()) arrived_ = true;
    ++next_;
  }
}

int ScriptedPeer::write(const uint8_t* data, size_t n, size_t* written) {
  ++writes_;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(data[i]);
    written_ += c;
    // After the first mismatch the script stands still: later bytes are only logged, and no more
    // sends are released.
    if (!failure_.empty()) continue;
    if (next_ >= script_.size()) {
      unexpected_ += c;
      continue;
    }
    const Step& step = script_[next_];
    if (step.bytes[matched_] != c) {
      failure_ = "line " + std::to_string(next_) + " (" + step.note + "): expected " +
                 hex(step.bytes) + "\n  at byte " + std::to_string(matched_) + " got " +
                 hex(Bytes(1, c)) + "\n  written so far: " + hex(written_);
      continue;
    }
    // matched_ outlives the call, so three expected bytes may come in one write or three, and one
    // write may span several expectations.
    if (++matched_ == step.bytes.size()) {
      matched_ = 0;
      ++next_;
      run_sends();
    }
  }
  *written = n;
  return 0;
}

void ScriptedPeer::stuck_check() {
  // A pending expectation does not abort, since the program may still write it.
  if (rx_.empty() && ++idle_reads_ > kStuckReads &&
      (next_ >= script_.size() || !failure_.empty())) {
    std::string why;
    finished(&why);
    fprintf(stderr, "scripted peer: the program waits for bytes that will never come\n%s\n",
            why.c_str());
    std::abort();
  }
}

int ScriptedPeer::read(uint8_t* buffer, size_t n, size_t* got) {
  size_t take = rx_.size() < n ? rx_.size() : n;
  if (chunk_ && take > chunk_) take = chunk_;
  for (size_t i = 0; i < take; ++i) {
    buffer[i] = rx_.front();
    rx_.pop_front();
  }
  *got = take;
  if (take) idle_reads_ = 0;
  stuck_check();
  return 0;
}

int ScriptedPeer::get_receive_queue(platform::QueueCount* out) {
  size_t waiting = rx_.size();
  if (chunk_ && waiting > chunk_) waiting = chunk_;
  *out = {static_cast<uint16_t>(waiting), 4096};
  // Polling the queue counts as waiting too, so a program that never calls read() is also stopped.
  if (!waiting) stuck_check();
  return 0;
}

int ScriptedPeer::get_event_word(uint16_t* out) {
  *out = arrived_ ? platform::kEventCharReceived : 0;
  // Reporting clears the flag, so sends queued between two polls show as one event.
  arrived_ = false;
  return 0;
}

bool ScriptedPeer::finished(std::string* why) const {
  std::string w;
  if (!failure_.empty()) w += failure_ + "\n";
  if (next_ < script_.size())
    w += "script not used up: stopped at line " + std::to_string(next_) + " (" +
         script_[next_].note + ") after " + std::to_string(matched_) + " bytes; expected " +
         hex(script_[next_].bytes) + "\n";
  if (!unexpected_.empty()) w += "written after the script: " + hex(unexpected_) + "\n";
  if (!rx_.empty()) w += std::to_string(rx_.size()) + " sent bytes were never read\n";
  if (why) *why = w;
  return w.empty();
}

std::shared_ptr<ScriptedPeer> install_peer(std::vector<Step> script) {
  auto peer = std::make_shared<ScriptedPeer>(std::move(script));
  torvane::shared().com_handle = platform::serial_register(peer);
  return peer;
}

}  // namespace gtest_peer

// The 'g' layer against the real Taylor uucico answering on a pty: the
// test plays the conversation around it (greeting, S, ROK, P, Ug), then
// commands and files go through the protocol row. Mail sent is handed to
// the remote's rmail by uuxqt; mail queued there arrives in our files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/output.h"
#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_tty.h"
#include "uucp/g_flow.h"
#include "uucp/g_packet.h"
#include "uucp/protocol.h"

namespace fs = std::filesystem;
using torvane::shared;
using torvane::uucp::kProtocolG;

namespace {

constexpr const char* kUucico = "/usr/sbin/uucico";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

std::string all_byte_values(size_t n, unsigned salt = 0) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 256 + salt) & 0xFF);
  return b;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The pty with line noise once switched on. In either direction a 'g'
// packet is damaged with probability 1/one_in per byte it has: one byte of
// it, anywhere, changed so that the 'g' checks see it. The header's xor
// byte sees any one changed header byte; a changed field byte must change
// the field's 16-bit checksum, and where it does not, another change is
// taken. The checksum misses some damage to the data (see
// TakesDamageTheGChecksumCannotSee): a change of the first byte of a field
// about half the time, of a byte elsewhere about one time in 7000, of two
// bytes side by side about one time in 800. Neither uucico nor this side
// can tell such a packet from a good one, and a line that made it would
// change the files on the way; the noise here makes only damage that a
// 'g' implementation can detect. Bytes outside packets pass unchanged.
// Whole packets are damaged, so bytes read are held until their packet is
// complete.
class NoisyLine : public platform::SerialBackend {
 public:
  explicit NoisyLine(std::shared_ptr<platform::SerialBackend> line) : line_(std::move(line)) {}
  void noise(unsigned one_in) { one_in_ = one_in; }
  unsigned long corrupted() const { return corrupted_; }
  // Changes the next data packet written whose field is field, whatever the
  // noise: its byte at is xored with first, the byte after it with second.
  void tamper_once(const std::string& field, size_t at, uint8_t first, uint8_t second) {
    tamper_field_ = field;
    tamper_at_ = at;
    tamper_xor_[0] = first;
    tamper_xor_[1] = second;
  }

  int read(uint8_t* buffer, size_t n, size_t* got) override {
    *got = 0;
    if (ready_.empty()) {
      std::string chunk(n, '\0');
      size_t in = 0;
      const int rc = line_->read(reinterpret_cast<uint8_t*>(chunk.data()), n, &in);
      if (rc != 0) return rc;
      held_.append(chunk, 0, in);
      ready_ += take_packets(&held_, one_in_ == 0, false);
    }
    *got = std::min(n, ready_.size());
    std::memcpy(buffer, ready_.data(), *got);
    ready_.erase(0, *got);
    return 0;
  }
  int write(const uint8_t* data, size_t n, size_t* written) override {
    std::string copy(reinterpret_cast<const char*>(data), n);
    copy = take_packets(&copy, true, true);
    return line_->write(reinterpret_cast<const uint8_t*>(copy.data()), n, written);
  }
  void close() override { line_->close(); }
  int set_bit_rate(uint16_t r) override { return line_->set_bit_rate(r); }
  int set_ext_bit_rate(uint32_t r, uint8_t f) override { return line_->set_ext_bit_rate(r, f); }
  int get_ext_bit_rate(platform::ExtBitRate* o) override { return line_->get_ext_bit_rate(o); }
  int set_line_control(const platform::LineControlRecord& l) override {
    return line_->set_line_control(l);
  }
  int get_line_control(platform::LineControlRecord* o) override {
    return line_->get_line_control(o);
  }
  int set_modem_control(uint8_t on, uint8_t off, uint16_t* e) override {
    return line_->set_modem_control(on, off, e);
  }
  int start_transmit() override { return line_->start_transmit(); }
  int set_dcb(const platform::DeviceControlBlock& d) override { return line_->set_dcb(d); }
  int get_dcb(platform::DeviceControlBlock* o) override { return line_->get_dcb(o); }
  int get_modem_input(uint8_t* s) override { return line_->get_modem_input(s); }
  int get_receive_queue(platform::QueueCount* o) override {
    const int rc = line_->get_receive_queue(o);
    if (rc == 0) o->waiting = static_cast<uint16_t>(o->waiting + ready_.size());
    return rc;
  }
  int get_transmit_queue(platform::QueueCount* o) override {
    return line_->get_transmit_queue(o);
  }
  int get_event_word(uint16_t* o) override { return line_->get_event_word(o); }

 private:
  uint64_t next() {
    noise_state_ = noise_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return noise_state_ >> 33;
  }

  // The bytes of *from that are whole packets or no packet at all, noise
  // applied; an unfinished packet at the end stays in *from unless all is
  // to go.
  std::string take_packets(std::string* from, bool all, bool written) {
    using namespace torvane::uucp;
    std::string out;
    size_t at = 0;
    while (at < from->size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(from->data() + at);
      const size_t left = from->size() - at;
      if (p[0] != kGDle) {
        out += from->at(at++);
        continue;
      }
      if (left < kGHeaderSize) {
        if (!all) break;
        out += from->at(at++);
        continue;
      }
      const uint8_t k = p[kGHeaderK];
      if ((p[1] ^ p[2] ^ p[3] ^ p[4]) != p[kGHeaderXor] || k < kGMinDataK || k > kGControlK) {
        out += from->at(at++);
        continue;
      }
      const size_t size = kGHeaderSize + (k == kGControlK ? 0 : g_field_size(k));
      if (left < size) {
        if (!all) break;
        out += from->substr(at);
        at = from->size();
        break;
      }
      std::string packet = from->substr(at, size);
      spoil(&packet, written);
      out += packet;
      at += size;
    }
    from->erase(0, at);
    return out;
  }

  void spoil(std::string* packet, bool written) {
    using torvane::uucp::g_checksum;
    using torvane::uucp::kGHeaderSize;
    auto* p = reinterpret_cast<uint8_t*>(packet->data());
    const size_t field = packet->size() - kGHeaderSize;
    if (written && !tamper_field_.empty() && packet->compare(kGHeaderSize, field, tamper_field_) == 0) {
      p[kGHeaderSize + tamper_at_] ^= tamper_xor_[0];
      p[kGHeaderSize + tamper_at_ + 1] ^= tamper_xor_[1];
      tamper_field_.clear();
      return;
    }
    if (one_in_ == 0 || next() % one_in_ >= packet->size()) return;
    const uint16_t check = field ? g_checksum(p + kGHeaderSize, field) : 0;
    // Where no change of a field byte moves the checksum (its first byte,
    // often), the next byte is taken; a header byte always shows.
    for (size_t at = next() % packet->size();; at = (at + 1) % packet->size()) {
      const uint8_t first = static_cast<uint8_t>(1 + next() % 255);
      uint8_t change = first;
      do {
        p[at] ^= change;
        if (at < kGHeaderSize || g_checksum(p + kGHeaderSize, field) != check) {
          ++corrupted_;
          return;
        }
        p[at] ^= change;  // a change the checksum misses: another one
        change = static_cast<uint8_t>(change % 255 + 1);
      } while (change != first);
    }
  }

  std::shared_ptr<platform::SerialBackend> line_;
  unsigned one_in_ = 0;
  unsigned long corrupted_ = 0;
  uint64_t noise_state_ = 12345;
  std::string held_;   // read, not yet a whole packet
  std::string ready_;  // read and passed, not yet taken
  std::string tamper_field_;
  size_t tamper_at_ = 0;
  uint8_t tamper_xor_[2] = {};
};

// The remote system: a private uucico configuration in a directory of its
// own, uucico started on the slave side of a pty, the test on the master.
class Uucico : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUucico, X_OK) != 0) GTEST_SKIP() << "uucico is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "uucico needs root to switch to the uucp user";
    torvane::reset_shared_state_for_tests();
    torvane::uucp::g_reset_link();
    char tmpl[] = "/tmp/uucp_g_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    for (const char* d : {"etc", "spool", "pub", "log", "lock", "bin", "mail"})
      fs::create_directories(root_ + "/" + d);
    const std::string r = root_;
    spit(r + "/etc/config", "nodename remote\nspool " + r + "/spool\npubdir " + r +
                                "/pub\nlockdir " + r + "/lock\nlogfile " + r +
                                "/log/Log\nstatfile " + r + "/log/Stats\ndebugfile " + r +
                                "/log/Debug\nsysfile " + r + "/etc/sys\nportfile " + r +
                                "/etc/port\ndialfile " + r + "/etc/dial\ndialcodefile " + r +
                                "/etc/dialcode\ncallfile " + r + "/etc/call\npasswdfile " + r +
                                "/etc/passwd\nhdb-files false\nv2-files false\nrun-uuxqt never\n");
    spit(r + "/etc/sys", "system caller\ncalled-login ANY\nprotocol g\ncommands rmail\n"
                         "command-path " + r + "/bin\n");
    for (const char* f : {"port", "dial", "dialcode", "call", "passwd"}) spit(r + "/etc/" + f, "");
    spit(r + "/bin/rmail",
         "#!/bin/sh\n{ /bin/echo \"To: $*\"; /bin/cat; } >> " + r + "/mail/mailbox\n", 0755);
    run("chown -R uucp " + r + "/spool " + r + "/pub " + r + "/log " + r + "/lock " + r +
        "/mail");
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (handle_) platform::serial_close(handle_);
    shared().com_handle = 0;
    torvane::uucp::g_reset_link();
    if (HasFailure() && !root_.empty()) {
      fprintf(stderr, "---- uucico Log\n%s\n", slurp(root_ + "/log/Log").c_str());
      const std::string debug = slurp(root_ + "/log/Debug");
      fprintf(stderr, "---- uucico Debug (last 6000 bytes)\n%s\n",
              debug.substr(debug.size() > 6000 ? debug.size() - 6000 : 0).c_str());
    }
    if (!root_.empty() && getenv("UUCP_G_KEEP")) fprintf(stderr, "kept: %s\n", root_.c_str());
    if (!root_.empty() && !getenv("UUCP_G_KEEP")) fs::remove_all(root_);
  }

  // Queues mail for the caller at the remote before the call.
  void queue_mail(const std::string& message) {
    const std::string m = root_ + "/message";
    spit(m, message);
    ASSERT_EQ(run("/usr/bin/uux -I " + root_ + "/etc/config -r - 'caller!rmail' carol@caller < " +
                  m + " >/dev/null 2>&1"),
              0);
  }
  // Queues a plain file for the caller.
  void queue_file(const std::string& content, const std::string& name) {
    const std::string f = root_ + "/pub/" + name;
    spit(f, content);
    ASSERT_EQ(run("/usr/bin/uucp -I " + root_ + "/etc/config -r -C " + f + " 'caller!~/" + name +
                  "' >/dev/null 2>&1"),
              0);
  }

  // Starts uucico on a new pty and runs the conversation up to an active
  // 'g' link.
  void call() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string config = root_ + "/etc/config";
    const std::string err = root_ + "/uucico.stderr";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || e < 0) _exit(120);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(e, 2);
      close(master);
      execl(kUucico, "uucico", "-I", config.c_str(), "-r0", "-q", "-x", "all",
            static_cast<char*>(nullptr));
      _exit(121);
    }
    line_ = std::make_shared<NoisyLine>(platform::serial_wrap_fd(master, true));
    handle_ = platform::serial_register(line_);
    ASSERT_NE(handle_, 0);
    shared().com_handle = handle_;
    ASSERT_EQ(read_message(), "Shere=remote");
    write_message("Scaller");
    std::string reply = read_message();
    ASSERT_EQ(reply, "ROK");
    ASSERT_EQ(read_message(), "Pg");
    write_message("Ug");
    ASSERT_EQ(kProtocolG.start(), 0);
  }

  // One DLE ... NUL handshake message, without its framing.
  std::string read_message() {
    std::string text;
    bool started = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      uint8_t c;
      size_t got = 0;
      if (platform::serial_read(handle_, &c, 1, &got) != 0 || got == 0) continue;
      if (!started) {
        started = c == 0x10;
        continue;
      }
      if (c == 0) return text;
      text += static_cast<char>(c);
    }
    return "(time-out after \"" + text + "\")";
  }
  void write_message(const std::string& text) {
    const std::string m = "\x10" + text + std::string(1, '\0');
    size_t written = 0;
    ASSERT_EQ(platform::serial_write(handle_, reinterpret_cast<const uint8_t*>(m.data()), m.size(),
                                     &written),
              0);
  }

  std::string command() {
    char buffer[512];
    kProtocolG.receive_command(buffer, sizeof buffer);
    return buffer;
  }

  int send_content(const std::string& content) {
    const std::string path = root_ + "/outgoing";
    spit(path, content);
    int fd = open(path.c_str(), O_RDONLY);
    return kProtocolG.send_file(fd, static_cast<uint32_t>(content.size()));
  }
  std::string receive_content(int* result) {
    const std::string path = root_ + "/incoming";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    *result = kProtocolG.receive_file(fd);
    return slurp(path);
  }

  // Sends one file as D.<name> into the remote's spool and waits for CY.
  void send_spool_file(const std::string& name, const std::string& remote_name,
                       const std::string& content) {
    kProtocolG.send_command(("S " + name + " " + remote_name + " alice - " + name + " 0666").c_str());
    ASSERT_EQ(command(), "SY");
    ASSERT_EQ(send_content(content), 0);
    ASSERT_EQ(command().substr(0, 2), "CY");
  }

  // The end of the conversation: uucico sends HY twice and closes the link
  // at once, and a CLOSE ends this process whenever it is read (behind the
  // second HY, or while our HY goes out). So the ending runs in a child
  // process that must end with exit code 1.
  void hang_up(bool we_are_master) {
    EXPECT_EXIT(
        {
          char buffer[512];
          if (we_are_master) {
            kProtocolG.send_command("H");
            kProtocolG.receive_command(buffer, sizeof buffer);
            if (strcmp(buffer, "HY") != 0) _exit(2);
          }
          kProtocolG.send_command("HY");
          kProtocolG.receive_command(buffer, sizeof buffer);
          if (strcmp(buffer, "HY") != 0) _exit(3);
          kProtocolG.send_command("HY");
          kProtocolG.receive_command(buffer, sizeof buffer);
          _exit(4);
        },
        ::testing::ExitedWithCode(1), "");
  }

  // The hang-up message, then waits for uucico to end (about 2 s later).
  void wait_for_uucico() {
    write_message("OOOOOO");
    write_message("OOOOOO");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      // Keep the line drained so that uucico never blocks on a full pty.
      uint8_t buf[256];
      size_t got = 0;
      platform::serial_read(handle_, buf, sizeof buf, &got);
    }
    ADD_FAILURE() << "uucico did not end";
  }

  void run_uuxqt() { run("/usr/sbin/uuxqt -I " + root_ + "/etc/config >/dev/null 2>&1"); }

  std::string spool_file(const std::string& sub, const std::string& name) {
    for (const char* dir : {"D.", "X.", ""}) {
      const std::string p = root_ + "/spool/caller/" + dir + "/" + name;
      if (fs::exists(p)) return slurp(p);
    }
    (void)sub;
    return "(missing " + name + ")";
  }

  std::string root_;
  std::shared_ptr<NoisyLine> line_;
  pid_t pid_ = -1;
  uint16_t handle_ = 0;
};

std::string execute_file(const std::string& data_name, const std::string& to) {
  return "U alice caller\nF " + data_name + "\nI " + data_name + "\nC rmail " + to + "\n";
}

TEST_F(Uucico, TwoMailsAreDeliveredToRmail) {
  call();
  const std::string first = "From: alice\nSubject: one\n\n" + all_byte_values(300, 1) + "\n";
  const std::string second = "From: alice\nSubject: two\n\nshort\n";
  send_spool_file("D.callerB0001", "D.callerB0001", first);
  send_spool_file("D.callerX0001", "X.callerX0001", execute_file("D.callerB0001", "bob@remote"));
  send_spool_file("D.callerB0002", "D.callerB0002", second);
  send_spool_file("D.callerX0002", "X.callerX0002", execute_file("D.callerB0002", "bob@remote"));
  hang_up(true);
  wait_for_uucico();
  run_uuxqt();
  const std::string mailbox = slurp(root_ + "/mail/mailbox");
  EXPECT_NE(mailbox.find("To: bob@remote\n" + first), std::string::npos);
  EXPECT_NE(mailbox.find("To: bob@remote\n" + second), std::string::npos);
}

TEST_F(Uucico, FilesOfEverySizeArriveByteForByte) {
  call();
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 128, 1000000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "D.callerB000" + std::to_string(i);
    send_spool_file(name, name, all_byte_values(sizes[i], static_cast<unsigned>(i)));
  }
  hang_up(true);
  wait_for_uucico();
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "D.callerB000" + std::to_string(i);
    const std::string got = spool_file("D.", name);
    EXPECT_EQ(got.size(), sizes[i]) << name;
    EXPECT_TRUE(got == all_byte_values(sizes[i], static_cast<unsigned>(i))) << name;
  }
}

TEST_F(Uucico, QueuedMailAndFilesComeToUsAsSlave) {
  const std::string message = "From: carol\nSubject: queued\n\n" + all_byte_values(200, 5) + "\n";
  queue_mail(message);
  std::vector<std::string> contents;
  for (size_t n : {0, 1, 63, 64, 65, 128, 1000000}) contents.push_back(all_byte_values(n, 3));
  for (size_t i = 0; i < contents.size(); ++i) queue_file(contents[i], "f" + std::to_string(i));
  call();
  kProtocolG.send_command("H");
  ASSERT_EQ(command(), "HN");
  std::vector<std::string> received;
  for (;;) {
    const std::string cmd = command();
    if (cmd.rfind("S ", 0) == 0) {
      kProtocolG.send_command("SY");
      int result = 1;
      received.push_back(receive_content(&result));
      ASSERT_EQ(result, 0);
      kProtocolG.send_command("CY");
      continue;
    }
    ASSERT_EQ(cmd.substr(0, 1), "H") << cmd;
    hang_up(false);
    break;
  }
  wait_for_uucico();
  // The mail's data file holds the message; the execute file names rmail.
  bool found_message = false, found_execute = false;
  for (const std::string& r : received) {
    found_message |= r == message;
    found_execute |= r.find("C rmail carol@caller") != std::string::npos;
  }
  EXPECT_TRUE(found_message);
  EXPECT_TRUE(found_execute);
  for (size_t i = 0; i < contents.size(); ++i) {
    bool found = false;
    for (const std::string& r : received) found |= r == contents[i];
    EXPECT_TRUE(found) << "file of " << contents[i].size() << " bytes";
  }
}

// Why the noise makes only damage that the 'g' checks see: two bytes side
// by side changed so that the field's checksum stays the same (found here
// among the changes of one packet's bytes), and uucico takes the packet
// and the file arrives with the change. No 'g' implementation can do
// better: the checksum is the protocol's.
TEST_F(Uucico, TakesDamageTheGChecksumCannotSee) {
  const std::string sent = all_byte_values(6400, 4);
  const std::string field = sent.substr(640, 64);
  const auto* f = reinterpret_cast<const uint8_t*>(field.data());
  const uint16_t check = torvane::uucp::g_checksum(f, field.size());
  size_t at = 0;
  unsigned first = 0, second = 0;
  std::string changed = field;
  auto* c = reinterpret_cast<uint8_t*>(changed.data());
  for (at = 1; at + 1 < field.size() && !second; ++at)
    for (first = 1; first < 256 && !second; ++first)
      for (second = 1; second < 256; ++second) {
        c[at] = static_cast<uint8_t>(f[at] ^ first);
        c[at + 1] = static_cast<uint8_t>(f[at + 1] ^ second);
        if (torvane::uucp::g_checksum(c, changed.size()) == check) break;
      }
  ASSERT_LT(second, 256u) << "no such change in this packet";
  --at;
  --first;
  call();
  line_->tamper_once(field, at, static_cast<uint8_t>(first), static_cast<uint8_t>(second));
  send_spool_file("D.callerB0001", "D.callerB0001", sent);
  hang_up(true);
  wait_for_uucico();
  std::string expected = sent;
  expected[640 + at] = static_cast<char>(expected[640 + at] ^ first);
  expected[640 + at + 1] = static_cast<char>(expected[640 + at + 1] ^ second);
  EXPECT_TRUE(spool_file("D.", "D.callerB0001") == expected)
      << "bytes " << 640 + at << " and " << 641 + at << " changed by " << first << ", " << second;
}

TEST_F(Uucico, FilesSurviveLineNoiseBothWays) {
  // Both sides give up waiting after 2 s instead of 10, so that the lost
  // acknowledgements and RJs that noise brings cost less time.
  std::ofstream(root_ + "/etc/sys", std::ios::app) << "protocol-parameter g timeout 2\n";
  const std::string queued = all_byte_values(60000, 9);
  queue_file(queued, "noisy");
  call();
  torvane::uucp::g_link().timeout_ms = 2000;
  line_->noise(3000);
  const std::string sent = all_byte_values(60000, 4);
  torvane::capture_stdout();  // the resend and checksum messages
  send_spool_file("D.callerB0001", "D.callerB0001", sent);
  kProtocolG.send_command("H");
  ASSERT_EQ(command(), "HN");
  ASSERT_EQ(command().substr(0, 2), "S ");
  kProtocolG.send_command("SY");
  int result = 1;
  const std::string got = receive_content(&result);
  EXPECT_EQ(result, 0);
  kProtocolG.send_command("CY");
  ASSERT_EQ(command().substr(0, 1), "H");
  line_->noise(0);
  const std::string out = torvane::captured_stdout();
  hang_up(false);
  wait_for_uucico();
  EXPECT_GT(line_->corrupted(), 20u);
  EXPECT_TRUE(got == queued) << "received " << got.size() << " bytes";
  EXPECT_TRUE(spool_file("D.", "D.callerB0001") == sent);
  EXPECT_NE(out.find("resending packet"), std::string::npos);
  EXPECT_NE(out.find("Bad Checksum"), std::string::npos);
}

}  // namespace

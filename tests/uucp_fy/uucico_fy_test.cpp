// 'f' and 'y' against the real Taylor uucico on a line that spoils file
// data: 'f' must ask again and send again until the checksum agrees, and
// 'y', which never sends again, must end both sides clearly.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/shared_state.h"
#include "platform/serial/serial.h"
#include "tests/uucp/conversation_fixture.h"
#include "tests/uucp/uucico_peer.h"

namespace torvane_test {
namespace {

// Passes everything through, but changes one character in the middle of a
// large piece in one direction, once per transmission (until the next
// "~~" end marker), for the first few transmissions: a printable character
// stays printable and is never an 'f' escape, so the 'f' framing survives
// and only the checksum can see it. Commands are short and never touched.
class SpoilingLine : public platform::SerialBackend {
 public:
  SpoilingLine(std::shared_ptr<platform::SerialBackend> line, int spoil_writes, int spoil_reads)
      : line_(std::move(line)), writes_left_(spoil_writes), reads_left_(spoil_reads) {}

  int read(uint8_t* buffer, size_t n, size_t* got) override {
    int rc = line_->read(buffer, n, got);
    if (rc == 0) spoil(buffer, *got, &reads_left_, &read_armed_);
    return rc;
  }
  int write(const uint8_t* data, size_t n, size_t* written) override {
    std::string copy(reinterpret_cast<const char*>(data), n);
    spoil(reinterpret_cast<uint8_t*>(copy.data()), n, &writes_left_, &write_armed_);
    return line_->write(reinterpret_cast<const uint8_t*>(copy.data()), n, written);
  }
  void close() override { line_->close(); }
  int set_bit_rate(uint16_t r) override { return line_->set_bit_rate(r); }
  int set_ext_bit_rate(uint32_t r, uint8_t f) override { return line_->set_ext_bit_rate(r, f); }
  int get_ext_bit_rate(platform::ExtBitRate* o) override { return line_->get_ext_bit_rate(o); }
  int set_line_control(const platform::LineControlRecord& l) override { return line_->set_line_control(l); }
  int get_line_control(platform::LineControlRecord* o) override { return line_->get_line_control(o); }
  int set_modem_control(uint8_t on, uint8_t off, uint16_t* e) override { return line_->set_modem_control(on, off, e); }
  int start_transmit() override { return line_->start_transmit(); }
  int set_dcb(const platform::DeviceControlBlock& d) override { return line_->set_dcb(d); }
  int get_dcb(platform::DeviceControlBlock* o) override { return line_->get_dcb(o); }
  int get_modem_input(uint8_t* s) override { return line_->get_modem_input(s); }
  int get_receive_queue(platform::QueueCount* o) override { return line_->get_receive_queue(o); }
  int get_transmit_queue(platform::QueueCount* o) override { return line_->get_transmit_queue(o); }
  int get_event_word(uint16_t* o) override { return line_->get_event_word(o); }

 private:
  static constexpr size_t kLargePiece = 120;

  // Only file data before an end marker is changed: a transmission may
  // arrive in one piece with its marker.
  void spoil(uint8_t* data, size_t n, int* left, bool* armed) {
    std::string_view piece(reinterpret_cast<const char*>(data), n);
    size_t marker = piece.find("~~");
    size_t data_end = marker == std::string_view::npos ? n : marker;
    if (*armed && *left > 0 && data_end >= kLargePiece) {
      for (size_t i = data_end / 2; i < data_end; ++i) {
        if (data[i] >= 0x20 && data[i] <= 0x78) {
          data[i] ^= 0x01;
          --*left;
          *armed = false;
          break;
        }
      }
    }
    if (marker != std::string_view::npos) *armed = true;
  }

  std::shared_ptr<platform::SerialBackend> line_;
  int writes_left_;
  int reads_left_;
  bool write_armed_ = true;
  bool read_armed_ = true;
};

// Puts the spoiling line between the program and the peer's pty.
void spoil_line(int writes, int reads) {
  torvane::SharedState& s = torvane::shared();
  auto line = std::make_shared<SpoilingLine>(platform::serial_backend(s.com_handle.load()), writes, reads);
  s.com_handle = platform::serial_register(line);
}

class SpoiledLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!UucicoPeer::available(&why)) GTEST_SKIP() << why;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two of our transmissions arrive spoiled: uucico asks again twice, and the
// third is delivered byte for byte.
TEST_F(SpoiledLine, FSendsAgainUntilTheRemoteHasIt) {
  ConversationSetup setup('f', true);
  ASSERT_FALSE(setup.workdir.empty());
  const std::string message = all_bytes(3000, "\x03\r");
  std::string spool = email_out_message("only", 1, message, "bob@remote");
  std::string email_out = setup.workdir + "/email.out";
  int fd = ::open(email_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, spool.data(), spool.size()), static_cast<ssize_t>(spool.size()));
  ::close(fd);

  UucicoPeer peer({.protocols = "f"});
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  spoil_line(2, 0);
  ConversationResult r = run_uucp_in_child();

  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  std::string debug = peer.debug();
  EXPECT_EQ(count(debug, "Sending command \"R\""), 2u) << "uucico should have asked again twice";
  ASSERT_TRUE(peer.run_uuxqt());
  EXPECT_TRUE(peer.mailbox("bob@remote") == message) << peer.mailbox("bob@remote").size() << " bytes delivered";
}

// Two of uucico's transmissions arrive spoiled: we ask again twice and keep
// the third, whole; nothing of the spoiled ones stays in the file.
TEST_F(SpoiledLine, FAsksAgainUntilTheFileIsWhole) {
  ConversationSetup setup('f', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "f"});
  ASSERT_TRUE(peer.prepare());
  const std::string contents = all_bytes(5000);
  ASSERT_TRUE(peer.queue_file("spoiled", contents));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  spoil_line(0, 2);
  ConversationResult r = run_uucp_in_child();

  EXPECT_TRUE(r.ended_cleanly()) << "exit status " << r.exit_status;
  EXPECT_EQ(peer.wait_exit(15000), 0);
  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_FALSE(entries[0].file.empty());
  std::string got = read_whole_file(entries[0].file);
  EXPECT_EQ(got.size(), contents.size());
  EXPECT_TRUE(got == contents);
  EXPECT_EQ(count(peer.debug(), "Read 2 \"R\\r\""), 2u) << "we should have asked again twice";
}

// 'y' has no retransmission: a spoiled packet from uucico is answered with
// YPKT_ERR and ends our process with exit code 1; uucico gives up too.
TEST_F(SpoiledLine, YEndsBothSidesOnASpoiledPacket) {
  ConversationSetup setup('y', true);
  ASSERT_FALSE(setup.workdir.empty());
  UucicoPeer peer({.protocols = "y"});
  ASSERT_TRUE(peer.prepare());
  ASSERT_TRUE(peer.queue_file("spoiled", all_bytes(5000)));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.read_greeting());
  spoil_line(0, 1);
  ConversationResult r = run_uucp_in_child();

  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(peer.wait_exit(15000), -1) << "uucico should end as well";
  // Our report comes in sequence, so uucico reads it as the report it is.
  EXPECT_NE(peer.log().find("Received 'y' protocol error from remote"), std::string::npos) << peer.log();
  std::vector<EmailInEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_email_in(read_whole_file(setup.workdir + "/email.in"), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].file.empty()) << "a file that did not arrive is not listed";
}

}  // namespace
}  // namespace torvane_test

// The virtual modem's line trace: one record per line of text.
//   > bytes    what the program sent to the modem
//   < bytes    what the modem gave the program (its answers and the remote's data)
//   # text     a note of the modem's (dialling, results, hang-ups)
// Bytes are printable ASCII as themselves, "\\", "\r", "\n" and "\xHH"
// otherwise. Consecutive data of one direction is gathered into one record
// until something else is traced or flush() is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform::vmodem {

class LineTrace {
 public:
  LineTrace() = default;
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;
  ~LineTrace();

  // Appends to the file (instead of the one open before); an empty path
  // traces nothing.
  void open(const std::string& path);
  void sent(const uint8_t* data, size_t n) { data_record('>', data, n); }
  void received(const uint8_t* data, size_t n) { data_record('<', data, n); }
  void note(const std::string& text);
  void flush();

 private:
  void data_record(char mark, const uint8_t* data, size_t n);

  FILE* file_ = nullptr;
  char mark_ = 0;
  std::string pending_;
};

}  // namespace platform::vmodem

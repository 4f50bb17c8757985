// com_to_display: the thread that turns the serial line into the terminal
// screen. It polls the port, and for every block of received bytes feeds the
// script matcher's text window, watches for the Zmodem auto-download trigger
// and the remote's identification request, stores the bytes in the
// scroll-back ring, writes them to the screen and, while a capture is on, to
// the capture file. It ends itself when a UUCP conversation takes the line
// and when it sees the Zmodem trigger.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvane {

constexpr size_t kDisplayBlockLimit = 4096;   // bytes read from the port at a time
constexpr size_t kDisplayBufferSize = 16384;  // a form feed grows to 4 bytes
constexpr size_t kReceivedLineTrimAt = 1000;
constexpr size_t kReceivedLineTrimBy = 200;

// The thread body.
void com_to_display();
// Starts com_to_display into display_thread_id; ends the program when the
// thread cannot be created.
void start_display_thread();

// --- the steps of one block, for tests

// Processes one block of n bytes (block has room for n + 1). display must
// hold kDisplayBufferSize bytes. Returns true when the block completed the
// Zmodem trigger: auto_zmodem_pending is then set and the thread must end.
bool display_process_block(uint8_t* block, size_t n, uint8_t* display);
// Appends a block to received_line, keeping it within its capacity by
// dropping its oldest characters first, then trims 200 characters when it
// is longer than 1000.
void append_received_line(const uint8_t* block, size_t n);
// The screen text of a block: a form feed becomes ESC [2J, DLE, CAN and ENQ
// are left out. Returns its length.
size_t display_text_of(const uint8_t* block, size_t n, uint8_t* out);
// Forgets the partial trigger and request matches (tests only: the program
// keeps them across blocks and restarts).
void reset_display_match_state();

}  // namespace torvane

// key_to_com: the thread that turns the keyboard into the terminal's
// transmitter. Ordinary keys go to the line as typed (and to the screen with
// local echo), cursor and editing keys go out as ANSI or control codes, and
// the Alt, function and paging keys run the program's commands.
#pragma once

#include <cstdint>

namespace torvane {

// The thread body.
void key_to_com();
// Starts key_to_com into keyboard_thread_id; ends the program when the
// thread cannot be created.
void start_keyboard_thread();

// One key as the thread handles it (character byte, scan code), for tests
// and for the thread itself.
void handle_key(uint8_t ch, uint8_t scan);

// True while a key's command (a menu, a prompt, a hot key) runs on the
// keyboard thread.
bool keyboard_command_running();

// Runs a hot-key command for a script's key macro. A macro runs on the
// thread of whatever fired it (the matcher's, the start-up dial's); while
// its command runs, that command's prompts read the keys, as the command
// of a pressed key does, and the keyboard thread takes none of them.
void run_hot_key_for_macro(char letter);

// The transfer prompts of PgUp/F2 and PgDn/F3.
void upload_prompt();
void download_prompt();

}  // namespace torvane

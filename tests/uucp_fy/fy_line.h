// What the 'f' and 'y' tests share on top of the scripted remote of the
// UUCP tests: files in the work directory, receiving one file as the
// command exchange does, and a report of what a process that ends itself
// had shown and written.
#pragma once

#include <memory>
#include <string>

#include "tests/uucp/scripted_line.h"

namespace torvane_test {

// Writes contents to dir/name and returns the path.
std::string write_file_in(const std::string& dir, const std::string& name, const std::string& contents);

// Receives one file through the transfer layer into dir, email.in emptied
// first; *contents is the
// file email.in names (if any), *listed the whole of email.in.
int receive_listed(const std::string& dir, std::string* contents, std::string* listed);

// For a test of a process that ends itself: when it ends, standard error
// gets "shown<" what the console showed ">" and "wire<" the visible form of
// what was written to the line ">", for the death test's matcher.
void report_at_exit(const std::shared_ptr<ScriptedLine>& line);
std::string shown(const std::string& text);
std::string on_wire(const std::string& bytes);

// n bytes cycling through all 256 values, starting at start.
std::string cycling_bytes(size_t n, unsigned start = 0);

}  // namespace torvane_test

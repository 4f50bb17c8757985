// The execute file of a UUCP job (X.<host>...), as the remote's uucico
// sends it for mail:
//   U root remote          the user and system that asked
//   F D.remoteN0001        a file the command needs (an optional second
//                          word is the name it is to be given)
//   I D.remoteN0001        the command's standard input
//   C rmail carol@caller   the command
// Other lines (R, Z, N, #...) carry nothing this side uses.
#pragma once

#include <string>
#include <vector>

namespace torvane::mail {

struct ExecuteFile {
  std::string user;
  std::string system;
  std::vector<std::string> files;
  std::string input;
  std::vector<std::string> command;  // words of the C line
};

ExecuteFile parse_execute_file(const std::string& text);

// A job that this side may carry out: the command is rmail with plain
// recipient addresses, and every file named is a plain spool name (no
// directory, no "..") among them the input. Otherwise false and *why.
bool acceptable_job(const ExecuteFile& job, std::string* why);

}  // namespace torvane::mail

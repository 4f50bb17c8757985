// Where torvane-mail finds the program's UUCP settings: the caller's UUCP
// name and the spool directory come from the lines "set caller_hostname"
// and "set workdir" of script 0 (torvane.0), the script the program reads
// at start-up, unless the command line names them.
#pragma once

#include <string>

namespace torvane::mail {

struct ScriptSettings {
  std::string caller_hostname;
  std::string workdir;  // as written, '\' read as '/'
};

// Reads the two settings from a script file and the files it includes (the
// last line of each kind wins, as in the program). Other statements are
// not acted on. False when the file cannot be read.
bool read_script_settings(const std::string& path, ScriptSettings* out);

// The spool directory for a workdir setting: a relative one is taken from
// the script's directory (where the program runs); empty gives that
// directory itself.
std::string spool_directory(const std::string& script_path, const std::string& workdir);

}  // namespace torvane::mail

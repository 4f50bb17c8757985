// The script reader: reads a script file into the rule tables and the
// script settings of the shared state, acting on init, send, echo and runpgm
// statements as they are read. Every problem is reported on the screen;
// reading goes on, or stops with empty tables when the file itself cannot be
// read.
#pragma once

namespace torvane {

// Reads torvane.N (N 0..200) and makes it the script in force.
void read_script(int entry_number);
// The same reading for any file name (the Alt-L command); a configured path
// ('\' separators, a drive letter) is read as this system's path.
void read_script_file(const char* name);
// Empties both rule tables and puts back the settings that every reading
// resets; uucp_timeout, uucp_protocol and case_dependent keep their values.
void unload_script();
// The redials the script in force allows one dial (its "set redialct"),
// or -1 when it names no count: the dial then redials until the carrier
// comes or the user gives up.
int script_redial_limit();
// The name of the file last read (even when it was missing), "" after an
// unload or before the first reading.
const char* script_name();

}  // namespace torvane

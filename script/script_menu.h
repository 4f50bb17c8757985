// The Alt-L command: load a script file by name, unload the script in
// force, or pause and resume the matcher. Its prompts take their answers
// from pending_input first, so a key macro can drive it:
//   L;name  loads the script file name
//   U       unloads the script (empty tables, settings reset)
//   P       pauses the matcher, or resumes it when it is paused
// A space, a carriage return or a function key leaves the menu unchanged; any
// other key rings the bell and shows the menu again.
#pragma once

namespace torvane {

// The help screen's line for Alt-L.
constexpr const char kScriptMenuHelpLine[] =
    "<Alt-L> Load/Unload/Pause ScriptFile (L=Load U=Unload P=Pause/Resume)\r\n";

void script_menu();

}  // namespace torvane

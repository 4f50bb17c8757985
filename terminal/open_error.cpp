/*
 * Prints the error code and the quoted name with a bell, plus a second line when the name is no
 * regular file.
 */
#include "terminal/open_error.h"

#include <cerrno>

#include "console/output.h"
#include "platform/system/regular_file.h"

namespace torvane {

void show_file_open_error(int error, const char* name) {
  show_message("\a Error %d opening file \"%s\"\r\n", error, name);
  if (error == EISDIR || error == kNotRegularFile)
    show_message(" \"%s\" is %s\r\n", name, regular_file_error_text(error));
}

}  // namespace torvane

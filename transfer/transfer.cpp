// Stand-in until this module is built: the external transfers are not part
// of the program yet, so the commands say so and return.
#include "transfer/transfer.h"

#include "console/output.h"

namespace torvane {

int upload_files(const char*) {
  show_message("\r\n File transfers are not available in this build.\r\n");
  return 1;
}

int download_files(const char*) {
  show_message("\r\n File transfers are not available in this build.\r\n");
  return 1;
}

}  // namespace torvane

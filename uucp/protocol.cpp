/*
 * Finds a protocol's row by an exact, case-sensitive match of its letter.
 */
#include "uucp/protocol.h"

namespace torvane::uucp {

const Protocol* find_protocol(char letter) {
  // Holds addresses only, so a new protocol must be added here to be found.
  static const Protocol* const rows[] = {&kProtocolE, &kProtocolF, &kProtocolG,
                                         &kProtocolT, &kProtocolBigT, &kProtocolY};
  for (const Protocol* row : rows)
    if (row->letter == letter) return row;
  return nullptr;
}

}  // namespace torvane::uucp

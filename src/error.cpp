#include "error.h"

#include <cstring>

namespace cutledger {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error SystemError(std::string_view what, int err) {
  return Error{fmt::format("{}: {}", what, ErrnoText(err)), err};
}

}  // namespace cutledger

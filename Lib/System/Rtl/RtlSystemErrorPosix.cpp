#include <cerrno>
#include <cstring>

#include "Rtl/RtlSystemError.h"

namespace {

// glibc's strerror_r comes in two shapes; both are handled so that the
// code builds against either.
[[maybe_unused]] const char* MessageOf(int result, const char* buffer) {
  return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* MessageOf(const char* result, const char*) { return result; }

}  // namespace

std::string SystemErrorText(int code) {
  char buffer[256] = {};
  std::string text = MessageOf(strerror_r(code, buffer, sizeof buffer), buffer);
  // The C library invents a text for numbers it does not know (the Winsock
  // numbers among them); those have no message of the system's own.
  if (text.rfind("Unknown error", 0) == 0) return {};
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

int LastOSErrorCode() { return errno; }

#include <windows.h>

#include "Rtl/RtlSystemError.h"

std::string SystemErrorText(int code) {
  // The system's own message table, in the default language. Inserts are
  // ignored: nothing here could supply them, and a message that expects some
  // would otherwise read arbitrary memory.
  char buffer[256] = {};
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      nullptr, static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

int LastOSErrorCode() { return static_cast<int>(GetLastError()); }

// The operating system's error numbers and their texts.
#pragma once

#include <string>

// The system's own message for an error number, with trailing blanks, line
// breaks and full stops removed. Empty when the system has no text for it.
std::string SystemErrorText(int code);

// The calling thread's last operating-system error number (errno, or
// GetLastError on Windows).
int LastOSErrorCode();

// Replaces one entry of the Windows socket function table (or one of the
// address-information functions) for the life of the object and puts the
// original back when it goes out of scope, also when a test fails:
//
//   ScopedWinsockFunction refuse(IdWinsock::connect,
//                                [](SOCKET, const sockaddr*, int) -> int {
//                                  WSASetLastError(WSAETIMEDOUT);
//                                  return SOCKET_ERROR;
//                                });
//
// Swap entries only while no other thread calls through the table.
#pragma once

#include <atomic>

#include "IdWinsockWindows.h"

template <typename Entry>
class ScopedWinsockFunction {
 public:
  ScopedWinsockFunction(Entry& entry, typename Entry::Function replacement)
      : entry_(entry), original_(entry.Replace(replacement)) {}
  ~ScopedWinsockFunction() { entry_.Replace(original_); }
  ScopedWinsockFunction(const ScopedWinsockFunction&) = delete;
  ScopedWinsockFunction& operator=(const ScopedWinsockFunction&) = delete;

 private:
  Entry& entry_;
  const typename Entry::Function original_;
};

template <typename Function>
class ScopedAddressInfoFunction {
 public:
  ScopedAddressInfoFunction(std::atomic<Function>& entry, Function replacement)
      : entry_(entry), original_(entry.exchange(replacement)) {}
  ~ScopedAddressInfoFunction() { entry_.store(original_); }
  ScopedAddressInfoFunction(const ScopedAddressInfoFunction&) = delete;
  ScopedAddressInfoFunction& operator=(const ScopedAddressInfoFunction&) = delete;

 private:
  std::atomic<Function>& entry_;
  const Function original_;
};

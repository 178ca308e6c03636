// Replaces one entry of an OS function table for the life of the object and
// puts the original back when it goes out of scope, also when a test fails:
//
//   ScopedSocketFunction refuse(SocketFunctions.connect,
//                               [](int, const sockaddr*, socklen_t) { errno = ETIMEDOUT; return -1; });
//
// Swap entries only while no other thread calls through the table.
#pragma once

#include <type_traits>

template <typename Entry>
class ScopedSocketFunction {
 public:
  ScopedSocketFunction(Entry& entry, std::type_identity_t<Entry> replacement)
      : entry_(entry), original_(entry) {
    entry_ = replacement;
  }
  ~ScopedSocketFunction() { entry_ = original_; }
  ScopedSocketFunction(const ScopedSocketFunction&) = delete;
  ScopedSocketFunction& operator=(const ScopedSocketFunction&) = delete;

  // The entry that was in place before, for a replacement that forwards to it.
  Entry Original() const { return original_; }

 private:
  Entry& entry_;
  const Entry original_;
};

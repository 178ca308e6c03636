// What the test process itself holds, read from /proc/self: open
// descriptors, threads and resident memory. The reliability tests take one
// reading before and one after a long run and compare them.
#pragma once

#include <cstddef>
#include <string>

namespace vantick::testing {

struct ProcessResources {
  std::size_t descriptors = 0;    // entries of /proc/self/fd
  std::size_t threads = 0;        // entries of /proc/self/task
  std::size_t residentBytes = 0;  // second field of /proc/self/statm, in bytes

  // "descriptors 12, threads 3, resident 5632 KiB"
  std::string Describe() const;
};

// Raises std::runtime_error when /proc cannot be read.
ProcessResources ReadProcessResources();

// Open descriptors of this process, without the one used to count them.
std::size_t OpenDescriptorCount();

}  // namespace vantick::testing

/*
 * Takes a reading of the calling process from /proc/self: directory entries give the descriptor
 * and thread counts, statm gives the memory. The values are read one after another, not as a
 * single snapshot, so other threads should be quiet meanwhile.
 */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ProcessResources.h"

namespace vantick::testing {

namespace {

// Entries of a /proc directory other than "." and "..".
std::size_t CountEntries(const char* path) {
  DIR* directory = ::opendir(path);
  if (directory == nullptr) {
    throw std::runtime_error(std::string("cannot read ") + path + ": " + std::strerror(errno));
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(directory);
  return count;
}

}  // namespace

std::string ProcessResources::Describe() const {
  return "descriptors " + std::to_string(descriptors) + ", threads " + std::to_string(threads) +
         ", resident " + std::to_string(residentBytes / 1024) + " KiB";
}

// With descriptors 0, 1 and 2 open, the stream adds a fourth entry and the result is 3.
std::size_t OpenDescriptorCount() {
  // The directory stream holds a descriptor of its own while it is read.
  return CountEntries("/proc/self/fd") - 1;
}

ProcessResources ReadProcessResources() {
  ProcessResources resources;
  // Counted before statm is opened below, whose descriptor would otherwise be included.
  resources.descriptors = OpenDescriptorCount();
  resources.threads = CountEntries("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  std::size_t totalPages = 0;
  std::size_t residentPages = 0;
  if (!(statm >> totalPages >> residentPages)) {
    throw std::runtime_error("cannot read /proc/self/statm");
  }
  // statm counts pages: 1408 pages of 4096 bytes give 5767168 bytes, shown as 5632 KiB.
  resources.residentBytes = residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return resources;
}

}  // namespace vantick::testing

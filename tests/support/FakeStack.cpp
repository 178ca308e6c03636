/*
 * Stands in for a real stack by keeping its state in static counters, a lookup table and a stored
 * error code, shared by all instances. The scoped guard clears that state and points
 * SharedStackClass at the factory, so set table entries and the failure flag after the guard is
 * built.
 */
#include "FakeStack.h"

#include "IdException.h"

void FakeStack::ResetCounters() {
  constructed = destroyed = lookups = 0;
  failNextConstruction = false;
  addresses.clear();
  lastError = 0;
}

std::unique_ptr<TIdStack> FakeStack::Create() { return std::make_unique<FakeStack>(); }

FakeStack::FakeStack() {
  if (failNextConstruction) {
    // Cleared before the throw, so only one construction fails; neither counter moves, since no
    // destructor runs for it.
    failNextConstruction = false;
    throw EIdStackInitializationFailed("fake start-up failure");
  }
  ++constructed;
}

FakeStack::~FakeStack() { ++destroyed; }

TIdIPAddress FakeStack::LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) {
  ++lookups;
  auto found = addresses.find(name);
  if (found == addresses.end()) ThrowSocketError(Id_WSAHOST_NOT_FOUND);
  return TIdIPAddress::Parse(found->second, ipVersion);
}

std::uint16_t FakeStack::HostToNet16(std::uint16_t value) {
  // Swaps unconditionally, so 0x1234 becomes 0x3412 and a second call restores it, which
  // NetToHost16 relies on.
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

std::uint32_t FakeStack::HostToNet32(std::uint32_t value) {
  return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) |
         (value >> 24);
}

ScopedFakeStackClass::ScopedFakeStackClass() : previous_(SharedStackClass) {
  FakeStack::ResetCounters();
  SharedStackClass = &FakeStack::Create;
}

ScopedFakeStackClass::~ScopedFakeStackClass() { SharedStackClass = previous_; }

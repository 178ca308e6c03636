/*
 * Forwards to the connection library: the guard object pairs one AcquireStack with one
 * ReleaseStack, and the two functions raise its exceptions with their texts filled in.
 */
#include "LibraryUse.h"

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdStack.h"
#include "ServeTexts.h"

namespace vantick::serve {

SharedStackUse::SharedStackUse() { AcquireStack(); }

SharedStackUse::~SharedStackUse() { ReleaseStack(); }

void RaiseAddressInUse() { EIdCouldNotBindSocket::RaiseWithMessage(std::string(vantick::texts::RSCouldNotBindSocket)); }

void RaiseCannotListen(const std::string& where, const std::string& reason) {
  EIdException::RaiseWithMessage(FormatText(texts::CannotListen, {where, reason}));
}

}  // namespace vantick::serve

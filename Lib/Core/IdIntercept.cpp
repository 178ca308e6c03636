/*
 * Counts connect and disconnect calls separately; nothing here pairs or resets them.
 */
#include "IdIntercept.h"

void TIdConnectionIntercept::Connect(TComponent*) { ++connectCount_; }

void TIdConnectionIntercept::Disconnect() { ++disconnectCount_; }

void TIdConnectionIntercept::Receive(std::vector<std::uint8_t>&) {}

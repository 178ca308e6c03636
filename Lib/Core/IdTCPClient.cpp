/*
 * Keeps the settings of one outgoing connection and opens an I/O handler with them, in a single
 * call or in steps. Connect and StartConnect both pass through OpenInStep, which checks the
 * settings and makes a handler when none is assigned, and then through ContinueInStep, which
 * ContinueConnect enters directly. ContinueInStep finishes or cleans up the attempt, and
 * connectUnderWay_ carries its state from one step to the next. The setters store into settings_
 * and also pass the value to a handler that is already there.
 */
#include "IdTCPClient.h"

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

void TIdTCPClientCustom::Initialize() {
  TIdTCPConnection::Initialize();
  settings_ = TIdConnectSettings{};
}

void TIdTCPClientCustom::PassEventsToHandler() {
  if (TIdIOHandlerSocket* socket = SocketHandler()) {
    socket->OnBeforeBind = onBeforeBind_;
    socket->OnAfterBind = onAfterBind_;
    socket->OnSocketAllocated = onSocketAllocated_;
  }
}

// The base class goes first because it can refuse the handler over an intercept conflict, and then
// nothing here has been touched. Assigning the same handler again still hands it the current
// settings and events.
void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* value) {
  TIdTCPConnection::SetIOHandler(value);
  if (IOHandler() == nullptr) return;
  IOHandler()->SetSettings(settings_);
  PassEventsToHandler();
}

// Without a socket handler, lastConnect_ keeps the empty result that OpenInStep put there.
void TIdTCPClientCustom::TakeConnectResult() {
  if (SocketHandler() != nullptr) lastConnect_ = SocketHandler()->LastConnect();
}

TIdIOHandler* TIdTCPClientCustom::MakeHandler() { return CreateDefaultHandler(this); }

void TIdTCPClientCustom::Connect() {
  OpenInStep([this] {
    IOHandler()->OpenWith(settings_);
    // OpenWith returns only when the opening is over, so this step reports an end and
    // ContinueInStep goes straight on to the connected events.
    return true;
  });
}

bool TIdTCPClientCustom::StartConnect() {
  return OpenInStep([this] {
    TIdIOHandlerSocket* socket = SocketHandler();
    // Only a socket handler can be opened in steps; another kind is opened whole, and StartConnect
    // then gives true at once.
    if (socket == nullptr) {
      IOHandler()->OpenWith(settings_);
      return true;
    }
    // StartOpen takes no settings, unlike OpenWith, so they have to be in the handler before it is
    // called.
    socket->SetSettings(settings_);
    return socket->StartOpen();
  });
}

bool TIdTCPClientCustom::ContinueConnect(std::int32_t ms) {
  if (!connectUnderWay_) EIdNotConnected::RaiseWithMessage(std::string(texts::RSNotConnected));
  return ContinueInStep([this, ms] { return SocketHandler()->ContinueOpen(ms); });
}

TIdStackSocketHandle TIdTCPClientCustom::ConnectingSocket() const {
  if (!connectUnderWay_ || SocketHandler() == nullptr || SocketHandler()->SocketHandle() == nullptr) {
    return Id_INVALID_SOCKET;
  }
  return SocketHandler()->SocketHandle()->OsSocket();
}

template <class Step>
bool TIdTCPClientCustom::OpenInStep(Step open) {
  // Cleared before the checks, so a call refused by them does not show the result of an earlier
  // connect.
  lastConnect_ = TIdConnectResult{};
  // These checks raise outside ContinueInStep and so skip its clean-up: calling Connect on a live
  // connection raises but leaves that connection open.
  if (IsConnected()) EIdAlreadyConnected::RaiseWithMessage(std::string(texts::RSAlreadyConnected));
  if (settings_.host.empty()) EIdHostRequired::RaiseWithMessage("");
  if (settings_.port == 0) EIdPortRequired::RaiseWithMessage("");

  if (IOHandler() == nullptr) {
    TIdIOHandler* handler = MakeHandler();
    try {
      // Until the assignment succeeds nobody else answers for the new handler, so a failure
      // deletes it here.
      SetIOHandler(handler);
    } catch (...) {
      delete handler;
      throw;
    }
    handler->OnStatus = OnStatus;
    // Must follow SetIOHandler, which resets the managed flag; set earlier, it would be lost and
    // the handler would never be destroyed by the connection.
    SetHandlerManaged(true);
  }

  connectUnderWay_ = true;
  // The events are passed on again before each opening, inside the guarded step, so a failure
  // there gets the same clean-up as one in the opening.
  return ContinueInStep([this, &open] {
    PassEventsToHandler();
    return open();
  });
}

template <class Step>
bool TIdTCPClientCustom::ContinueInStep(Step step) {
  try {
    const bool ended = step();
    TakeConnectResult();
    // connectUnderWay_ stays set here, which is what lets ContinueConnect take the next step.
    if (!ended) return false;
    connectUnderWay_ = false;
    // The intercept, the status report and OnConnected run inside the try block, so an exception
    // from one of them closes the connection that was just made and travels on to the caller.
    if (TIdConnectionIntercept* intercept = IOHandler()->Intercept()) intercept->Connect(this);
    ReportStatus(hsConnected, {settings_.host});
    ReportConnected();
  } catch (...) {
    connectUnderWay_ = false;
    if (IOHandler() != nullptr) {
      // The result is read before Close and before a managed handler is destroyed below, so
      // LastConnect can still tell how far the attempt got.
      TakeConnectResult();
      IOHandler()->Close();
    }
    // This destroys a handler the client made, and the next connect makes a new one; an assigned
    // handler stays in place, closed.
    if (HandlerManaged()) SetIOHandler(nullptr);
    throw;
  }
  return true;
}

void TIdTCPClientCustom::ReportConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const std::string& value) {
  settings_.host = value;
  if (IOHandler() != nullptr) IOHandler()->SetHost(value);
}

void TIdTCPClientCustom::SetPort(std::int64_t value) {
  // The mask wraps instead of rejecting: 65616 becomes 80 and -1 becomes 65535, while 65536
  // becomes 0, which OpenInStep refuses with EIdPortRequired.
  settings_.port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu);
  if (IOHandler() != nullptr) IOHandler()->SetPort(settings_.port);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion value) {
  settings_.ipVersion = value;
  if (SocketHandler() != nullptr) SocketHandler()->IPVersion = value;
}

void TIdTCPClientCustom::SetConnectTimeout(std::int32_t value) {
  settings_.connectTimeout = value;
  if (IOHandler() != nullptr) IOHandler()->ConnectTimeout = value;
}

std::int32_t TIdTCPClientCustom::ReadTimeout() const {
  // The handler's value wins because its ReadTimeout can be set directly, without settings_
  // learning of it.
  return IOHandler() != nullptr ? IOHandler()->ReadTimeout : settings_.readTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(std::int32_t value) {
  settings_.readTimeout = value;
  if (IOHandler() != nullptr) IOHandler()->ReadTimeout = value;
}

void TIdTCPClientCustom::SetBoundIP(const std::string& value) {
  settings_.boundIP = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundIP = value;
}

void TIdTCPClientCustom::SetBoundInterface(const std::string& value) {
  settings_.boundInterface = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundInterface = value;
}

void TIdTCPClientCustom::SetBoundPort(std::uint16_t value) {
  settings_.boundPort = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPort = value;
}

void TIdTCPClientCustom::SetBoundPortLow(std::uint16_t value) {
  settings_.boundPortLow = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPortLow = value;
}

void TIdTCPClientCustom::SetBoundPortHigh(std::uint16_t value) {
  settings_.boundPortHigh = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPortHigh = value;
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const {
  return SocketHandler() != nullptr ? SocketHandler()->ReuseSocket() : settings_.reuseSocket;
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket value) {
  settings_.reuseSocket = value;
  if (SocketHandler() != nullptr) SocketHandler()->SetReuseSocket(value);
}

bool TIdTCPClientCustom::UseNagle() const {
  return SocketHandler() != nullptr ? SocketHandler()->UseNagle() : settings_.useNagle;
}

void TIdTCPClientCustom::SetUseNagle(bool value) {
  settings_.useNagle = value;
  if (SocketHandler() != nullptr) SocketHandler()->SetUseNagle(value);
}

void TIdTCPClientCustom::SetOnBeforeBind(TNotifyEvent value) {
  // The parameter is empty after the move, so the handler is given the stored member.
  onBeforeBind_ = std::move(value);
  if (SocketHandler() != nullptr) SocketHandler()->OnBeforeBind = onBeforeBind_;
}

void TIdTCPClientCustom::SetOnAfterBind(TNotifyEvent value) {
  onAfterBind_ = std::move(value);
  if (SocketHandler() != nullptr) SocketHandler()->OnAfterBind = onAfterBind_;
}

void TIdTCPClientCustom::SetOnSocketAllocated(TNotifyEvent value) {
  onSocketAllocated_ = std::move(value);
  if (SocketHandler() != nullptr) SocketHandler()->OnSocketAllocated = onSocketAllocated_;
}

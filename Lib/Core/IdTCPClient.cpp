#include "IdTCPClient.h"

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

void TIdTCPClientCustom::Initialize() {
  TIdTCPConnection::Initialize();
  readTimeout_ = TimeoutDefault;
  boundPort_ = 0;
  boundPortLow_ = 0;
  boundPortHigh_ = 0;
  useNagle_ = true;
}

void TIdTCPClientCustom::CopySettingsToHandler() {
  TIdIOHandler* handler = IOHandler();
  if (handler == nullptr) return;
  handler->SetPort(port_);
  handler->SetHost(host_);
  handler->ConnectTimeout = connectTimeout_;
  handler->ReadTimeout = readTimeout_;
  if (TIdIOHandlerSocket* socket = SocketHandler()) {
    socket->BoundIP = boundIP_;
    socket->BoundPort = boundPort_;
    socket->BoundPortLow = boundPortLow_;
    socket->BoundPortHigh = boundPortHigh_;
    socket->IPVersion = ipVersion_;
    socket->SetReuseSocket(reuseSocket_);
    socket->SetUseNagle(useNagle_);
    socket->OnBeforeBind = onBeforeBind_;
    socket->OnAfterBind = onAfterBind_;
    socket->OnSocketAllocated = onSocketAllocated_;
  }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* value) {
  TIdTCPConnection::SetIOHandler(value);
  CopySettingsToHandler();
}

std::chrono::nanoseconds TIdTCPClientCustom::ConnectDuration() const {
  return SocketHandler() != nullptr ? SocketHandler()->ConnectDuration() : std::chrono::nanoseconds{0};
}

std::optional<std::chrono::nanoseconds> TIdTCPClientCustom::LookupDuration() const {
  return SocketHandler() != nullptr ? SocketHandler()->LookupDuration() : std::nullopt;
}

TIdIOHandler* TIdTCPClientCustom::MakeHandler() { return CreateDefaultHandler(this); }

void TIdTCPClientCustom::Connect() {
  OpenInStep([this] {
    IOHandler()->Open();
    return true;
  });
}

bool TIdTCPClientCustom::StartConnect() {
  return OpenInStep([this] {
    TIdIOHandlerSocket* socket = SocketHandler();
    if (socket == nullptr) {
      IOHandler()->Open();
      return true;
    }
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
  if (IsConnected()) EIdAlreadyConnected::RaiseWithMessage(std::string(texts::RSAlreadyConnected));
  if (host_.empty()) EIdHostRequired::RaiseWithMessage("");
  if (port_ == 0) EIdPortRequired::RaiseWithMessage("");

  if (IOHandler() == nullptr) {
    TIdIOHandler* handler = MakeHandler();
    try {
      SetIOHandler(handler);
    } catch (...) {
      delete handler;
      throw;
    }
    handler->OnStatus = OnStatus;
    SetHandlerManaged(true);
  }

  connectUnderWay_ = true;
  lastAddress_.clear();
  return ContinueInStep([this, &open] {
    CopySettingsToHandler();
    return open();
  });
}

void TIdTCPClientCustom::NoteAddress() {
  const TIdIOHandlerSocket* socket = SocketHandler();
  lastAddress_ = socket != nullptr && socket->SocketHandle() != nullptr ? socket->SocketHandle()->RemoteIP : std::string();
}

template <class Step>
bool TIdTCPClientCustom::ContinueInStep(Step step) {
  try {
    const bool ended = step();
    NoteAddress();
    if (!ended) return false;
    connectUnderWay_ = false;
    if (TIdConnectionIntercept* intercept = IOHandler()->Intercept()) intercept->Connect(this);
    ReportStatus(hsConnected, {host_});
    ReportConnected();
  } catch (...) {
    NoteAddress();
    connectUnderWay_ = false;
    if (IOHandler() != nullptr) IOHandler()->Close();
    if (HandlerManaged()) SetIOHandler(nullptr);
    throw;
  }
  return true;
}

void TIdTCPClientCustom::ReportConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const std::string& value) {
  host_ = value;
  if (IOHandler() != nullptr) IOHandler()->SetHost(value);
}

void TIdTCPClientCustom::SetPort(std::int64_t value) {
  port_ = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu);
  if (IOHandler() != nullptr) IOHandler()->SetPort(port_);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion value) {
  ipVersion_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->IPVersion = value;
}

void TIdTCPClientCustom::SetConnectTimeout(std::int32_t value) {
  connectTimeout_ = value;
  if (IOHandler() != nullptr) IOHandler()->ConnectTimeout = value;
}

std::int32_t TIdTCPClientCustom::ReadTimeout() const {
  return IOHandler() != nullptr ? IOHandler()->ReadTimeout : readTimeout_;
}

void TIdTCPClientCustom::SetReadTimeout(std::int32_t value) {
  readTimeout_ = value;
  if (IOHandler() != nullptr) IOHandler()->ReadTimeout = value;
}

void TIdTCPClientCustom::SetBoundIP(const std::string& value) {
  boundIP_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundIP = value;
}

void TIdTCPClientCustom::SetBoundPort(std::uint16_t value) {
  boundPort_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPort = value;
}

void TIdTCPClientCustom::SetBoundPortLow(std::uint16_t value) {
  boundPortLow_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPortLow = value;
}

void TIdTCPClientCustom::SetBoundPortHigh(std::uint16_t value) {
  boundPortHigh_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->BoundPortHigh = value;
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const {
  return SocketHandler() != nullptr ? SocketHandler()->ReuseSocket() : reuseSocket_;
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket value) {
  reuseSocket_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->SetReuseSocket(value);
}

bool TIdTCPClientCustom::UseNagle() const {
  return SocketHandler() != nullptr ? SocketHandler()->UseNagle() : useNagle_;
}

void TIdTCPClientCustom::SetUseNagle(bool value) {
  useNagle_ = value;
  if (SocketHandler() != nullptr) SocketHandler()->SetUseNagle(value);
}

void TIdTCPClientCustom::SetOnBeforeBind(TNotifyEvent value) {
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

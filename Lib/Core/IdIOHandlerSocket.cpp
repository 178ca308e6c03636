/*
 * Puts a socket handle beneath the handler and readies it for a connect. PrepareOpen resets the
 * state and checks the target; EstablishConnection then opens the socket, applies the settings and
 * runs the caller's hooks around those steps, without connecting to the remote end itself. The
 * handle outlives Close and is reset at the next open. A transparent proxy is either borrowed or
 * made on demand and owned.
 */
#include "IdIOHandlerSocket.h"

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  ownedProxy_.reset();
  // With the socket already released, the base close below has only the intercept and the open
  // flag left to deal with.
  socketHandle_.reset();
  // Only an intercept could make the close fail; destruction goes on.
  try {
    TIdIOHandler::Close();
  } catch (...) {
  }
}

std::string TIdIOHandlerSocket::Destination() const {
  std::string result = Host();
  // Two appends, not ":" + std::to_string(...): GCC 12 at -O2 and above
  // warns falsely (-Wrestrict) about a literal added to a string temporary.
  if (Port() != DefaultPort && Port() > 0) {
    result += ':';
    result += std::to_string(Port());
  }
  return result;
}

void TIdIOHandlerSocket::SetDestination(const std::string& value) {
  // The last colon splits the text: "box:8080" gives host box and port 8080. Without a colon, host
  // and port stay as they were.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return;
  SetHost(value.substr(0, colon));
  std::string portText = value.substr(colon + 1, 255);
  SetPort(TextToIntDef(portText, DefaultPort));
}

bool TIdIOHandlerSocket::HasSocket() const {
  return socketHandle_ != nullptr && socketHandle_->Allocated();
}

void TIdIOHandlerSocket::Close() {
  if (socketHandle_ != nullptr) socketHandle_->CloseSocket();
  TIdIOHandler::Close();
}

void TIdIOHandlerSocket::Open() {
  if (PrepareOpen()) EstablishConnection();
}

// Also true when there is no host or no positive port, since there is then nothing to start.
bool TIdIOHandlerSocket::StartOpen() { return PrepareOpen() ? StartEstablish() : true; }

bool TIdIOHandlerSocket::PrepareOpen() {
  TIdIOHandler::Open();
  if (socketHandle_ == nullptr) {
    socketHandle_ = std::make_unique<TIdSocketHandle>();
  } else {
    socketHandle_->Reset(TIdLocalEnd::Forget);
  }
  // Set after both branches, so a new handle and a reset one alike get the current range.
  socketHandle_->ClientPortMin = BoundPortLow;
  socketHandle_->ClientPortMax = BoundPortHigh;
  return !Host().empty() && Port() > 0;
}

void TIdIOHandlerSocket::EstablishConnection() {
  lastConnect_ = TIdConnectResult{};
  DoBeforeBind();
  socketHandle_->SetIPVersion(IPVersion);
  socketHandle_->OpenSocket(SharedStack->Options().sockStream, 0);
  // The hook runs between opening and Prepare, so it sees the socket before the settings are
  // applied to it.
  DoSocketAllocated();
  socketHandle_->Prepare(Settings());
  DoAfterBind();
}

void TIdIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocated() {
  if (OnSocketAllocated) OnSocketAllocated(this);
}

void TIdIOHandlerSocket::SetSettings(const TIdConnectSettings& value) {
  TIdIOHandler::SetSettings(value);
  // ReuseSocket() and UseNagle() prefer the handle's values, so without this copy they would go on
  // reporting the old ones.
  if (socketHandle_ != nullptr) {
    socketHandle_->ReuseSocket = value.reuseSocket;
    socketHandle_->SetUseNagle(value.useNagle);
  }
}

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const {
  return socketHandle_ != nullptr ? socketHandle_->ReuseSocket : Settings().reuseSocket;
}

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket value) {
  OwnSettings().reuseSocket = value;
  if (socketHandle_ != nullptr) socketHandle_->ReuseSocket = value;
}

bool TIdIOHandlerSocket::UseNagle() const {
  return socketHandle_ != nullptr ? socketHandle_->UseNagle() : Settings().useNagle;
}

void TIdIOHandlerSocket::SetUseNagle(bool value) {
  OwnSettings().useNagle = value;
  if (socketHandle_ != nullptr) socketHandle_->SetUseNagle(value);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::TransparentProxy() {
  if (transparentProxy_ == nullptr) {
    ownedProxy_ = TIdSocksInfo::Create();
    transparentProxy_ = ownedProxy_.get();
  }
  return transparentProxy_;
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* value) {
  if (value == transparentProxy_) return;
  // The self-made proxy was never subscribed to, so only a borrowed one is unsubscribed. Passing
  // null drops either kind, and the next TransparentProxy() call makes a fresh one.
  if (transparentProxy_ != nullptr && transparentProxy_ != ownedProxy_.get()) {
    transparentProxy_->RemoveFreeNotification(this);
  }
  ownedProxy_.reset();
  transparentProxy_ = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TIdIOHandlerSocket::Notification(TComponent* component, TOperation operation) {
  TIdIOHandler::Notification(component, operation);
  if (operation == opRemove && component == transparentProxy_) {
    transparentProxy_ = nullptr;
  }
}

#include "IdIOHandlerSocket.h"

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  ownedProxy_.reset();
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

bool TIdIOHandlerSocket::StartOpen() { return PrepareOpen() ? StartEstablish() : true; }

bool TIdIOHandlerSocket::PrepareOpen() {
  TIdIOHandler::Open();
  if (socketHandle_ == nullptr) {
    socketHandle_ = std::make_unique<TIdSocketHandle>();
  } else {
    socketHandle_->Reset(TIdLocalEnd::Forget);
  }
  socketHandle_->ClientPortMin = BoundPortLow;
  socketHandle_->ClientPortMax = BoundPortHigh;
  return !Host().empty() && Port() > 0;
}

void TIdIOHandlerSocket::EstablishConnection() {
  connectDuration_ = std::chrono::nanoseconds{0};
  lookupDuration_.reset();
  DoBeforeBind();
  socketHandle_->SetIPVersion(IPVersion);
  socketHandle_->OpenSocket(SharedStack->Options().sockStream, 0);
  DoSocketAllocated();
  if (!BoundIP.empty()) socketHandle_->IP = BoundIP;
  socketHandle_->Port = BoundPort;
  socketHandle_->ClientPortMin = BoundPortLow;
  socketHandle_->ClientPortMax = BoundPortHigh;
  socketHandle_->ReuseSocket = reuseSocket_;
  // A client socket with no local address, port or port range of its own
  // and no address reuse is bound by its connect, as the system binds every
  // such socket (the any-address, a port of its choice). Binding it first
  // would cost an option write, a bind and an address read per connect, and
  // take a port for every destination alike.
  const bool portRange = socketHandle_->ClientPortMin != 0 && socketHandle_->ClientPortMax != 0;
  if (!socketHandle_->IP.empty() || socketHandle_->Port != 0 || portRange || reuseSocket_ == rsTrue) {
    socketHandle_->Bind();
  }
  socketHandle_->SetUseNagle(useNagle_);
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

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const {
  return socketHandle_ != nullptr ? socketHandle_->ReuseSocket : reuseSocket_;
}

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket value) {
  reuseSocket_ = value;
  if (socketHandle_ != nullptr) socketHandle_->ReuseSocket = value;
}

bool TIdIOHandlerSocket::UseNagle() const {
  return socketHandle_ != nullptr ? socketHandle_->UseNagle() : useNagle_;
}

void TIdIOHandlerSocket::SetUseNagle(bool value) {
  useNagle_ = value;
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

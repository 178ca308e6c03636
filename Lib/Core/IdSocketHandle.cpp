#include "IdSocketHandle.h"

#include <utility>

#include "IdComponent.h"
#include "IdConnectSettings.h"
#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

TIdSocketHandle::TIdSocketHandle(const TIdSocketHandleOwner* owner) {
  Reset(TIdLocalEnd::Forget);
  if (owner != nullptr) Port = owner->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::Assign(const TIdSocketHandle& source) {
  IP = source.IP;
  Port = source.Port;
  RemoteIP = source.RemoteIP;
  RemotePort = source.RemotePort;
  remoteAddress_ = source.remoteAddress_;
  localAddress_ = source.localAddress_;
  ipVersion_ = source.ipVersion_;
}

void TIdSocketHandle::TakeSocket(TIdStackSocketHandle value) {
  osSocket_ = value;
  allocated_.store(value != Id_INVALID_SOCKET, std::memory_order_release);
  socketKind_ = 0;
  mayBeConnected_ = false;
  pendingReceiveFailure_ = 0;
  connectInfo_.reset();
}

void TIdSocketHandle::AdoptSocket(TIdStackSocketHandle value) {
  TakeSocket(value);
  if (value == Id_INVALID_SOCKET) return;
  mayBeConnected_ = true;
  const auto names = SharedStack->Options();
  socketKind_ = SharedStack->ReadSocketOption(value, names.solSocket, names.soType);
  if (socketKind_ == names.sockStream) {
    // Reflect the socket's real state rather than a value set while none existed.
    useNagle_ = SharedStack->ReadSocketOption(value, names.ipprotoTcp, names.tcpNoDelay) == 0;
  }
}

void TIdSocketHandle::OpenSocket(int socketType, int protocol) {
  CloseSocket();
  TakeSocket(SharedStack->CreateSocket(socketType, protocol, ipVersion_, OverlappedIO));
  socketKind_ = socketType;
  if (socketType == SharedStack->Options().sockStream) useNagle_ = true;
}

void TIdSocketHandle::CloseSocket() {
  if (!Allocated()) return;
  TIdLockGuard guard(stateLock_);
  allocated_.store(false, std::memory_order_release);
  DropSocket();
  TakeSocket(Id_INVALID_SOCKET);
}

void TIdSocketHandle::DropSocket() {
  if (mayBeConnected_) {
    SharedStack->Disconnect(osSocket_);
  } else {
    SharedStack->Close(osSocket_);
  }
}

void TIdSocketHandle::Reset(TIdLocalEnd localEnd) {
  TakeSocket(Id_INVALID_SOCKET);
  if (localEnd == TIdLocalEnd::Forget) {
    IP.clear();
    Port = 0;
    localAddress_.reset();
  }
  RemoteIP.clear();
  remoteAddress_.reset();
  RemotePort = 0;
  ipVersion_ = Id_IPv4;
}

void TIdSocketHandle::SetRemote(const TIdIPAddress& address, std::uint16_t port) {
  remoteAddress_ = address;
  RemoteIP = address.Text();
  RemotePort = port;
  ipVersion_ = address.Version();
}

void TIdSocketHandle::SetRemote(const std::string& address, std::uint16_t port,
                                TIdIPVersion ipVersion) {
  SetRemote(TIdIPAddress::Parse(address, ipVersion), port);
}

const TIdIPAddress& TIdSocketHandle::RequireRemote() const {
  // No remote end was given: the failure of a connect to an empty address
  // text, which the reader raises for it.
  if (!remoteAddress_) TIdIPAddress::Parse({}, ipVersion_);
  return *remoteAddress_;
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion value) {
  if (value == ipVersion_) return;
  if (Allocated()) {
    EIdCannotSetIPVersionWhenConnected::RaiseWithMessage(
        std::string(texts::RSCannotSetIPVersionWhenConnected));
  }
  ipVersion_ = value;
}

void TIdSocketHandle::SetUseNagle(bool value) {
  if (value == useNagle_) return;
  useNagle_ = value;
  ApplyNagle(value);
}

void TIdSocketHandle::ApplyNagle(bool enabled) {
  const auto names = SharedStack->Options();
  if (Allocated() && socketKind_ == names.sockStream) {
    WriteIntOption(names.ipprotoTcp, names.tcpNoDelay, ChooseInt(enabled, 0, 1));
  }
}

void TIdSocketHandle::SetBroadcastEnabled(bool value) {
  if (value == broadcastEnabled_) return;
  broadcastEnabled_ = value;
  if (Allocated()) {
    const auto names = SharedStack->Options();
    WriteIntOption(names.solSocket, names.soBroadcast, ChooseInt(value, 1, 0));
  }
}

std::int32_t TIdSocketHandle::ReadIntOption(int level, int name) {
  return SharedStack->ReadSocketOption(osSocket_, level, name);
}

void TIdSocketHandle::WriteIntOption(int level, int name, std::int32_t value) {
  SharedStack->WriteSocketOption(osSocket_, level, name, value);
}

void TIdSocketHandle::Bind() {
  const auto names = SharedStack->Options();
  WriteIntOption(names.solSocket, names.soReuseAddr, ChooseInt(ReuseSocket == rsTrue, 1, 0));
  if (Port == 0 && ClientPortMin != 0 && ClientPortMax != 0) {
    if (ClientPortMin > ClientPortMax) {
      throw EIdInvalidPortRange::CreateFormatted(texts::RSInvalidPortRange,
                                                 {ClientPortMin, ClientPortMax});
    }
    if (!BindInRange()) {
      throw EIdCanNotBindPortInRange::CreateFormatted(texts::RSCanNotBindRange,
                                                      {ClientPortMin, ClientPortMax});
    }
    return;
  }
  if (!TryBindPort(Port)) {
    EIdCouldNotBindSocket::RaiseWithMessage(std::string(texts::RSCouldNotBindSocket));
  }
}

void TIdSocketHandle::Prepare(const TIdConnectSettings& settings) {
  if (!settings.boundIP.empty()) IP = settings.boundIP;
  Port = settings.boundPort;
  ClientPortMin = settings.boundPortLow;
  ClientPortMax = settings.boundPortHigh;
  ReuseSocket = settings.reuseSocket;
  // Before the bind: the interface decides which local addresses and routes
  // the socket may use.
  if (!settings.boundInterface.empty()) SharedStack->BindToInterface(osSocket_, settings.boundInterface);
  // A client socket with no local address, port or port range of its own
  // and no address reuse is bound by its connect, as the system binds every
  // such socket (the any-address, a port of its choice). Binding it first
  // would cost an option write, a bind and an address read per connect, and
  // take a port for every destination alike.
  const bool portRange = ClientPortMin != 0 && ClientPortMax != 0;
  if (!IP.empty() || Port != 0 || portRange || ReuseSocket == rsTrue) Bind();
  SetUseNagle(settings.useNagle);
}

std::optional<TIdIPAddress> TIdSocketHandle::BindAddress() const {
  try {
    if (IP.empty()) return TIdIPAddress::Any(ipVersion_);
    return TIdIPAddress::TryParse(IP, ipVersion_);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

bool TIdSocketHandle::TryBindPort(std::uint16_t port) { return TryBindAddress(BindAddress(), port); }

bool TIdSocketHandle::TryBindAddress(const std::optional<TIdIPAddress>& address, std::uint16_t port) {
  // Every cause (a taken port, a bad IP text, no socket) ends in the one
  // message that Bind raises.
  if (!address) return false;
  try {
    SharedStack->Bind(osSocket_, *address, port);
    ReadLocalAddress();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TIdSocketHandle::BindInRange() {
  if (ClientPortMin > ClientPortMax) return false;
  const std::optional<TIdIPAddress> address = BindAddress();
  for (std::uint32_t port = ClientPortMax; port >= ClientPortMin; --port) {
    if (TryBindAddress(address, static_cast<std::uint16_t>(port))) return true;
    if (port == 0) break;
  }
  return false;
}

void TIdSocketHandle::Connect() {
  const auto started = std::chrono::steady_clock::now();
  // A connect that fails half-way may still have reached the peer.
  mayBeConnected_ = true;
  SharedStack->Connect(osSocket_, RequireRemote(), RemotePort);
  connectDuration_ = std::chrono::steady_clock::now() - started;
  ReadConnectInfo();
  RefreshAddresses();
}

bool TIdSocketHandle::StartConnect() {
  SharedStack->SetBlockingMode(osSocket_, false);
  connectStarted_ = std::chrono::steady_clock::now();
  if (!SharedStack->StartConnect(osSocket_, RequireRemote(), RemotePort)) return false;
  FinishConnect(std::chrono::steady_clock::now());
  return true;
}

bool TIdSocketHandle::WaitConnected(std::int32_t ms) {
  try {
    if (!SharedStack->WaitConnect(osSocket_, ms)) return false;
  } catch (const EIdSocketError& e) {
    if (e.ErrorCode() != Id_WSAECONNRESET && e.ErrorCode() != Id_WSAESHUTDOWN) {
      throw;
    }
    pendingReceiveFailure_ = e.ErrorCode();
  }
  FinishConnect(std::chrono::steady_clock::now());
  return true;
}

void TIdSocketHandle::FinishConnect(std::chrono::steady_clock::time_point ended) {
  connectDuration_ = ended - connectStarted_;
  // Right after the handshake, before anything else is sent: the socket's
  // retransmissions are then the SYN's alone.
  ReadConnectInfo();
  mayBeConnected_ = true;
  SharedStack->SetBlockingMode(osSocket_, true);
  RefreshAddresses();
}

void TIdSocketHandle::ReadConnectInfo() {
  connectInfo_ = Allocated() ? SharedStack->ReadTcpConnectInfo(osSocket_) : std::nullopt;
}

void TIdSocketHandle::RefreshAddresses() {
  TIdLockGuard guard(stateLock_);
  if (Allocated()) {
    ReadLocalAddress();
    try {
      ReadRemoteAddress();
    } catch (const EIdSocketError& e) {
      // A peer that resets right after accepting leaves a socket that was
      // connected but has no peer any more. The connect itself succeeded, to
      // the address it was given; the reset is for the connected check to
      // report, not a failure of the connect.
      if (e.ErrorCode() != Id_WSAENOTCONN) throw;
    }
  }
}

void TIdSocketHandle::ReadLocalAddress() {
  TIdIPAddress address;
  SharedStack->GetLocalAddress(osSocket_, address, Port);
  localAddress_ = address;
  IP = address.Text();
  ipVersion_ = address.Version();
}

void TIdSocketHandle::ReadRemoteAddress() {
  TIdIPAddress address;
  SharedStack->GetPeerAddress(osSocket_, address, RemotePort);
  remoteAddress_ = address;
  RemoteIP = address.Text();
  ipVersion_ = address.Version();
}

bool TIdSocketHandle::WaitReadable(std::int32_t ms) {
  if (ms == TimeoutDefault) ms = TimeoutInfinite;
  auto check = [this](std::int32_t t) {
    if (!Allocated()) {
      EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
    }
    return PollReadable(t);
  };
  if (AntiFreezeInUse()) {
    const std::int32_t idle = TheAntiFreeze->IdleTimeOut();
    if (ms == TimeoutInfinite) {
      while (!check(idle)) {
      }
      return true;
    }
    while (ms > idle) {
      if (check(idle)) return true;
      ms -= idle;
    }
  }
  return check(ms);
}

bool TIdSocketHandle::PollReadable(std::int32_t ms) {
  // The stack waits on the one socket itself; the handle holds no set.
  const bool readable = SharedStack->WaitReadable(osSocket_, ms);
  AntiFreezeProcess(readable ? TIdCallerState::Busy : TIdCallerState::Idle, TIdOnlyWhenIdle::Applies);
  return readable;
}

int TIdSocketHandle::Receive(std::uint8_t* buffer, int length) {
  if (pendingReceiveFailure_ != 0) SharedStack->ThrowSocketError(std::exchange(pendingReceiveFailure_, 0));
  return SharedStack->Receive(osSocket_, buffer, length);
}

#include "IdIOHandlerStack.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

namespace {

// The longest single wait for a timed connect's end; between two waits an
// anti-freeze may pump.
constexpr std::int32_t kConnectSliceMs = 125;
// The limit of a connect without one of its own while an anti-freeze is in
// use, so that its pumping thread is never held for ever.
constexpr std::int32_t kAntiFreezeConnectLimitMs = 120000;

using ConnectOutcome = TIdIOHandlerStack::ConnectOutcome;

// Runs one step of the attempt (its start, or one wait) and describes how
// the attempt ended; empty while it goes on. A failure outside the
// std::exception family is nobody's to describe and travels on unchanged.
template <class Step>
std::optional<ConnectOutcome> RunConnectStep(Step step) {
  using Kind = ConnectOutcome::Kind;
  try {
    if (step()) return ConnectOutcome{Kind::Connected, 0, {}};
    return std::nullopt;
  } catch (const EIdSocketError& e) {
    // The codes of a socket released under the call: nothing to report.
    if (e.ErrorCode() == Id_WSAEBADF || e.ErrorCode() == Id_WSAENOTSOCK) {
      return ConnectOutcome{Kind::Dropped, e.ErrorCode(), {}};
    }
    return ConnectOutcome{Kind::Failed, e.ErrorCode(), e.Message()};
  } catch (const Exception& e) {
    return ConnectOutcome{Kind::Failed, 0, e.Message()};
  } catch (const std::exception& e) {
    return ConnectOutcome{Kind::Failed, 0, e.what()};
  }
}

}  // namespace

constinit const TIdIOHandlerClass StackHandlerClass = &TIdIOHandlerStack::CreateAsHandler;
constinit TIdIOHandlerClass DefaultHandlerClass = &TIdIOHandlerStack::CreateAsHandler;

TIdIOHandler* TIdIOHandlerStack::CreateAsHandler(TComponent* owner) {
  if (owner != nullptr) return Create(*owner);
  return Create().release();
}

void TIdIOHandlerStack::PrepareConnect() {
  TIdIOHandlerSocket::EstablishConnection();

  const TIdConnectSettings& settings = Settings();
  TIdConnectResult& result = RecordedConnect();
  std::string host = settings.host;
  std::uint16_t port = static_cast<std::uint16_t>(settings.port & 0xFFFF);
  TIdIPVersion ipVersion = settings.ipVersion;
  bool usesProxy = false;
  if (TIdCustomTransparentProxy* proxy = TransparentProxySlot(); proxy != nullptr && proxy->Enabled()) {
    usesProxy = true;
    host = proxy->Host();
    port = proxy->Port();
    ipVersion = proxy->IPVersion();
  }

  // The host is read once: an address text becomes the address, anything
  // else is a name to resolve. A caller's own address for the host goes
  // first, unless a proxy takes the connect.
  std::optional<TIdIPAddress> address = usesProxy ? std::nullopt : HostAddress;
  if (!address && (ipVersion == Id_IPv4 || ipVersion == Id_IPv6)) {
    address = TIdIPAddress::TryParse(host, ipVersion);
  }
  if (!address) {
    ReportStatus(hsResolving, {host});
    const auto lookupStarted = std::chrono::steady_clock::now();
    try {
      address = SharedStack->ResolveName(host, ipVersion);
    } catch (...) {
      // A lookup that failed took its time too; the caller may show it.
      result.lookupDuration = std::chrono::steady_clock::now() - lookupStarted;
      throw;
    }
    result.lookupDuration = std::chrono::steady_clock::now() - lookupStarted;
  }

  SocketHandle()->SetRemote(*address, port);
  result.address = SocketHandle()->RemoteIP;
  result.port = port;
  result.ipVersion = address->Version();
  ReportStatus(hsConnecting, {SocketHandle()->RemoteIP});
}

void TIdIOHandlerStack::EstablishConnection() {
  PrepareConnect();
  const std::int32_t connectTimeout = Settings().connectTimeout;
  if (connectTimeout != 0) {
    WaitForConnect(connectTimeout);
  } else if (AntiFreezeInUse()) {
    WaitForConnect(kAntiFreezeConnectLimitMs);
  } else {
    SocketHandle()->Connect();
  }
  RecordConnected();
}

void TIdIOHandlerStack::RecordConnected() {
  // An attempt whose socket was released under it (WaitForConnect) did not
  // connect: nothing of the socket's is this attempt's.
  if (!HasSocket()) return;
  TIdConnectResult& result = RecordedConnect();
  result.connectDuration = SocketHandle()->ConnectDuration();
  result.tcpInfo = SocketHandle()->ConnectInfo();
  result.localAddress = SocketHandle()->IP;
  result.localPort = SocketHandle()->Port;
}

bool TIdIOHandlerStack::StartEstablish() {
  PrepareConnect();
  // Without a limit the steps still never block: the caller's wait has no
  // end of its own then, as a blocking connect would have none.
  std::int32_t limit = Settings().connectTimeout;
  if (limit == 0) limit = AntiFreezeInUse() ? kAntiFreezeConnectLimitMs : TimeoutInfinite;
  const std::optional<ConnectOutcome> outcome = StartTimedConnect(limit);
  if (!outcome) return false;
  EndTimedConnect(*outcome);
  RecordConnected();
  return true;
}

bool TIdIOHandlerStack::ContinueEstablish(std::int32_t ms) {
  if (SocketHandle() == nullptr || !SocketHandle()->Allocated()) {
    EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
  }
  std::int32_t wait = ms;
  if (connectDeadline_) {
    const std::int32_t left = MillisecondsLeft(*connectDeadline_);
    if (left == 0) ConnectTimeUp();
    wait = ms == TimeoutInfinite ? left : std::min(std::max(ms, 0), left);
  }
  TIdSocketHandle& socket = *SocketHandle();
  const std::optional<ConnectOutcome> outcome =
      RunConnectStep([&socket, wait] { return socket.WaitConnected(wait); });
  if (!outcome) {
    if (connectDeadline_ && MillisecondsLeft(*connectDeadline_) == 0) ConnectTimeUp();
    return false;
  }
  EndTimedConnect(*outcome);
  RecordConnected();
  return true;
}

std::int32_t TIdIOHandlerStack::MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<std::int32_t>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void TIdIOHandlerStack::ConnectTimeUp() {
  // How often the SYN went out while nobody answered: only the socket
  // knows, so it is asked before the close.
  if (TIdSocketHandle* socket = SocketHandle(); socket != nullptr && socket->Allocated()) {
    socket->ReadConnectInfo();
    TIdConnectResult& result = RecordedConnect();
    result.tcpInfo = socket->ConnectInfo();
    if (result.tcpInfo) result.tcpInfo->roundTrip.reset();
  }
  // No other thread uses the socket, so it is released at once.
  Close();
  EIdConnectTimeout::RaiseWithMessage(std::string(texts::RSConnectTimeout));
}

std::optional<ConnectOutcome> TIdIOHandlerStack::StartTimedConnect(std::int32_t timeout) {
  if (timeout == TimeoutDefault) timeout = TimeoutInfinite;
  // A limit that is used up before it starts: no attempt at all.
  if (timeout <= 0 && timeout != TimeoutInfinite) ConnectTimeUp();
  // The limit is a deadline on the monotonic clock, so that the lateness of
  // each wake-up does not add up over a long limit.
  connectDeadline_.reset();
  if (timeout != TimeoutInfinite) {
    connectDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  }
  TIdSocketHandle& socket = *SocketHandle();
  return RunConnectStep([&socket] { return socket.StartConnect(); });
}

void TIdIOHandlerStack::EndTimedConnect(const ConnectOutcome& outcome) {
  switch (outcome.kind) {
    case ConnectOutcome::Kind::Connected:
    case ConnectOutcome::Kind::Dropped:
      return;
    case ConnectOutcome::Kind::Failed:
      if (outcome.failureCode != 0) throw EIdSocketError(outcome.failureCode, outcome.failureText);
      EIdConnectException::RaiseWithMessage(outcome.failureText);
  }
}

void TIdIOHandlerStack::WaitForConnect(std::int32_t timeout) {
  std::int32_t slice = kConnectSliceMs;
  if (AntiFreezeInUse()) slice = MinOf(TheAntiFreeze->IdleTimeOut(), kConnectSliceMs);
  // A slice of 0 or less would never use up a limited wait.
  if (slice < 1) slice = 1;

  // No thread: the socket connects without blocking and this thread waits
  // for the end in slices. Each wait ends as soon as the attempt does, so the
  // caller sees the end when it happens, not at the end of a slice.
  std::optional<ConnectOutcome> outcome = StartTimedConnect(timeout);
  TIdSocketHandle& socket = *SocketHandle();
  if (!connectDeadline_) {
    while (!outcome) {
      outcome = RunConnectStep([&socket, slice] { return socket.WaitConnected(slice); });
      AntiFreezeProcess(TIdCallerState::Idle, TIdOnlyWhenIdle::Applies);
    }
  } else {
    std::int32_t left = MillisecondsLeft(*connectDeadline_);
    while (!outcome && left > 0) {
      const std::int32_t wait = std::min(left, slice);
      outcome = RunConnectStep([&socket, wait] { return socket.WaitConnected(wait); });
      AntiFreezeProcess(TIdCallerState::Idle, TIdOnlyWhenIdle::Applies);
      left = MillisecondsLeft(*connectDeadline_);
    }
  }

  if (!outcome) ConnectTimeUp();
  EndTimedConnect(*outcome);
}

bool TIdIOHandlerStack::IsConnected() {
  // Steps 1 to 5 of the check (IdIOHandler.h); their count is not needed.
  FillInputBuffer(TIdOnDisconnect::Return, 0, TIdOnReadTimeout::Return);
  // Step 6. The base query's own DetectDisconnect runs only with a socket.
  return (HasSocket() && TIdIOHandler::IsConnected()) || PendingInput()->Size() > 0;
}

void TIdIOHandlerStack::DetectDisconnect(TIdOnDisconnect onDisconnect, TIdBufferedInput bufferedInput) {
  bool gone;
  if (PeerClosed) {
    if (HasSocket()) {
      Close();
      ReportStatus(hsDisconnected);
    }
    gone = true;
  } else {
    gone = !HasSocket();
  }
  if (gone && onDisconnect == TIdOnDisconnect::Raise &&
      (PendingInput()->Size() == 0 || bufferedInput == TIdBufferedInput::Ignored)) {
    EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
  }
}

bool TIdIOHandlerStack::WaitReadable(std::int32_t ms) {
  if (SocketHandle() == nullptr) {
    EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
  }
  return SocketHandle()->WaitReadable(ms);
}

int TIdIOHandlerStack::ReceiveChunk(std::vector<std::uint8_t>& buffer) {
  if (SocketHandle() == nullptr) RaiseAssertion("Lib/Core/IdIOHandlerStack", __LINE__);
  return SocketHandle()->Receive(buffer.data(), static_cast<int>(buffer.size()));
}

#include "IdIOHandlerStack.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

namespace {

// The slice in which the waiting side looks at the worker (and lets an
// anti-freeze pump) while a timed connect runs.
constexpr std::int32_t kConnectSliceMs = 125;

}  // namespace

constinit const TIdIOHandlerClass StackHandlerClass = &TIdIOHandlerStack::CreateAsHandler;
constinit TIdIOHandlerClass DefaultHandlerClass = &TIdIOHandlerStack::CreateAsHandler;

// ---- TIdConnectThread ----

TIdConnectThread::TIdConnectThread(TIdSocketHandle& socketHandle) : socketHandle_(socketHandle) {
  try {
    thread_ = std::thread(&TIdConnectThread::Execute, this);
  } catch (const std::system_error& e) {
    throw EThread::CreateFormatted(texts::RSThreadCreateError, {e.code().message()});
  }
}

TIdConnectThread::~TIdConnectThread() {
  RequestStop();
  try {
    Join();
  } catch (...) {
    // Waiting failed (the lock could not be taken); the thread must still
    // not outlive the handle it uses.
    if (thread_.joinable()) thread_.join();
  }
}

void TIdConnectThread::Join() {
  if (!thread_.joinable()) return;
  // A worker still blocked in the operating system's connect would keep the
  // join waiting for the system's own limit; interrupting the connect ends
  // it at once. Repeated, because the worker may not have reached its
  // connect yet when the first interrupt lands.
  while (!finished_.load(std::memory_order_acquire)) {
    SharedStack->InterruptConnect(socketHandle_.OsSocket());
    if (WaitFinished(10)) break;
  }
  thread_.join();
}

bool TIdConnectThread::WaitFinished(std::int32_t ms) {
  std::unique_lock<std::mutex> lock(finishMutex_);
  return finishSignal_.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                [this] { return finished_.load(std::memory_order_acquire); });
}

void TIdConnectThread::Execute() {
  // Nothing may leave the thread: an escaping failure would end the process.
  // What Run cannot describe leaves FailureText empty.
  try {
    if (!StopRequested()) Run();
  } catch (...) {
  }
  Finish();
}

void TIdConnectThread::Run() {
  try {
    socketHandle_.Connect();
  } catch (const EIdSocketError& e) {
    // The codes of a socket released under the call: the waiting side
    // closed it, so there is nothing to report.
    if (e.ErrorCode() == IdSocketErrors::WSAEBADF || e.ErrorCode() == IdSocketErrors::WSAENOTSOCK) {
      return;
    }
    failureText_ = e.Message();
    failureCode_ = e.ErrorCode();
  } catch (const Exception& e) {
    failureText_ = e.Message();
  } catch (const std::exception& e) {
    failureText_ = e.what();
  }
}

void TIdConnectThread::Finish() {
  {
    std::lock_guard<std::mutex> lock(finishMutex_);
    finished_.store(true, std::memory_order_release);
    stopRequested_.store(true, std::memory_order_release);
  }
  finishSignal_.notify_all();
}

// ---- TIdIOHandlerStack ----

TIdIOHandler* TIdIOHandlerStack::CreateAsHandler(TComponent* owner) {
  if (owner != nullptr) return Create(*owner);
  return Create().release();
}

void TIdIOHandlerStack::EstablishConnection() {
  TIdIOHandlerSocket::EstablishConnection();

  std::string host = Host();
  std::uint16_t port = static_cast<std::uint16_t>(Port() & 0xFFFF);
  TIdIPVersion ipVersion = IPVersion;
  if (TIdCustomTransparentProxy* proxy = TransparentProxySlot(); proxy != nullptr && proxy->Enabled()) {
    host = proxy->Host();
    port = proxy->Port();
    ipVersion = proxy->IPVersion();
  }

  std::string address;
  if (ipVersion == Id_IPv4 && SharedStack->IsIPv4Address(host)) {
    address = host;
  } else if (ipVersion == Id_IPv6 && !(address = NormalizeIPv6Text(host)).empty()) {
    // already an address text
  } else {
    ReportStatus(hsResolving, {host});
    const auto lookupStarted = std::chrono::steady_clock::now();
    address = SharedStack->ResolveToAddress(host, ipVersion);
    SetLookupDuration(std::chrono::steady_clock::now() - lookupStarted);
  }

  SocketHandle()->SetRemote(address, port, ipVersion);
  ReportStatus(hsConnecting, {SocketHandle()->RemoteIP});

  if (ConnectTimeout != 0) {
    WaitForConnect(ConnectTimeout);
  } else if (AntiFreezeInUse()) {
    WaitForConnect(120000);
  } else {
    SocketHandle()->Connect();
  }
  SetConnectDuration(SocketHandle()->ConnectDuration());
}

void TIdIOHandlerStack::WaitForConnect(std::int32_t timeout) {
  if (timeout == TimeoutDefault) timeout = TimeoutInfinite;
  TIdConnectThread worker(*SocketHandle());

  std::int32_t slice = kConnectSliceMs;
  if (AntiFreezeInUse()) slice = MinOf(TheAntiFreeze->IdleTimeOut(), kConnectSliceMs);
  // A slice of 0 or less would never use up a limited wait.
  if (slice < 1) slice = 1;

  // Each slice ends early when the worker finishes, so the caller sees the
  // connect's end when it happens, not at the end of a slice.
  if (timeout == TimeoutInfinite) {
    while (!worker.StopRequested()) {
      worker.WaitFinished(slice);
      AntiFreezeProcess(true, false);
    }
  } else {
    // The slices are counted against a deadline on the monotonic clock, so
    // that the lateness of each wake-up does not add up over a long limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (timeout > 0 && !worker.StopRequested()) {
      worker.WaitFinished(std::min(timeout, slice));
      AntiFreezeProcess(true, false);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = static_cast<std::int32_t>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
  }

  if (!worker.StopRequested()) {
    // Time is up. The socket is released only after the worker has ended,
    // so it never connects a descriptor number that is reused meanwhile.
    worker.RequestStop();
    worker.Join();
    Close();
    EIdConnectTimeout::RaiseWithMessage(std::string(texts::RSConnectTimeout));
  }

  if (!worker.FailureText().empty()) {
    if (worker.FailureCode() != 0) throw EIdSocketError(worker.FailureCode(), worker.FailureText());
    EIdConnectException::RaiseWithMessage(worker.FailureText());
  }
}

bool TIdIOHandlerStack::IsConnected() {
  FillInputBuffer(false, 0, false);
  return (HasSocket() && TIdIOHandler::IsConnected()) || PendingInput()->Size() > 0;
}

void TIdIOHandlerStack::DetectDisconnect(bool raise, bool ignoreBuffer) {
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
  if (gone && raise && (PendingInput()->Size() == 0 || ignoreBuffer)) {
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

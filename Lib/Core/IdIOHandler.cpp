/*
 * Keeps the transport-independent half of a connection: the open and peer-closed flags, the unread
 * bytes and the optional intercept, plus the registry of handler classes. Reading runs from
 * FillInputBuffer, which waits, through ReceiveStep, which receives once and appends, to
 * PeerWentAway when a receive error means the connection has ended. The wait, the receive and the
 * disconnect check are virtual and come from descendants. Initialize creates the buffer, so it
 * must run before Open or any reading.
 */
#include "IdIOHandler.h"

#include <algorithm>
#include <memory>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

namespace {

std::vector<TIdIOHandlerClass>& HandlerClassList() {
  static std::vector<TIdIOHandlerClass> classes{StackHandlerClass};
  return classes;
}

// The receive failures that end the connection rather than the caller's
// request: an abort, a reset, a socket shut down.
bool EndsTheConnection(int code) {
  return code == Id_WSAECONNABORTED || code == Id_WSAECONNRESET ||
         code == Id_WSAESHUTDOWN;
}

}  // namespace

// Returns the live list: a later registration shows up in it and may invalidate iterators the
// caller holds.
const std::vector<TIdIOHandlerClass>& RegisteredHandlerClasses() { return HandlerClassList(); }

void RegisterHandlerClass(TIdIOHandlerClass handlerClass) {
  auto& classes = HandlerClassList();
  if (std::find(classes.begin(), classes.end(), handlerClass) == classes.end()) {
    classes.push_back(handlerClass);
  }
}

void SetDefaultHandlerClass(TIdIOHandlerClass handlerClass) {
  DefaultHandlerClass = handlerClass;
  RegisterHandlerClass(handlerClass);
}

TIdIOHandler* CreateDefaultHandler(TComponent* owner) {
  if (DefaultHandlerClass == nullptr) RaiseAssertion("Lib/Core/IdIOHandler", __LINE__);
  return DefaultHandlerClass(owner);
}

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::Initialize() {
  TIdComponent::Initialize();
  pendingInput_ = std::make_unique<TIdBuffer>();
}

// The intercept is borrowed. Subscribing to it lets its destruction reach Notification, which
// clears the pointer before it can dangle.
void TIdIOHandler::SetIntercept(TIdConnectionIntercept* value) {
  if (value == intercept_) return;
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(this);
  intercept_ = value;
  if (intercept_ != nullptr) intercept_->FreeNotification(this);
}

void TIdIOHandler::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == opRemove && component == intercept_) intercept_ = nullptr;
}

void TIdIOHandler::SetSettings(const TIdConnectSettings& value) { settings_ = value; }

void TIdIOHandler::OpenWith(const TIdConnectSettings& settings) {
  // The caller may lend the handler its own settings, which need no copy. SetSettings comes before
  // Open, so a descendant's override has taken the values in when opening starts.
  if (&settings != &settings_) SetSettings(settings);
  Open();
}

void TIdIOHandler::Open() {
  isOpen_ = false;
  PeerClosed = false;
  pendingInput_->Clear();
  isOpen_ = true;
}

void TIdIOHandler::Close() {
  // Whatever the intercept does, the handler ends up closed.
  struct MarkClosed {
    bool& isOpen;
    ~MarkClosed() { isOpen = false; }
  } markClosed{isOpen_};
  if (intercept_ != nullptr) intercept_->Disconnect();
}

bool TIdIOHandler::IsConnected() {
  DetectDisconnect(TIdOnDisconnect::Return, TIdBufferedInput::Counts);
  if (PeerClosed && pendingInput_->Size() == 0) return false;
  return isOpen_;
}

int TIdIOHandler::FillInputBuffer(TIdOnDisconnect onDisconnect, std::int32_t timeout,
                                  TIdOnReadTimeout onReadTimeout) {
  if (timeout == TimeoutDefault) {
    // Only TimeoutDefault falls back to ReadTimeout, and there 0 means no limit. An explicit 0
    // passes through unchanged: with ReadTimeout 0, TimeoutDefault waits without limit while a
    // passed 0 only polls.
    timeout = (ReadTimeout == TimeoutDefault || ReadTimeout == 0) ? TimeoutInfinite : ReadTimeout;
  }
  DetectDisconnect(onDisconnect, TIdBufferedInput::Counts);
  if (!HasSocket()) {
    if (onDisconnect == TIdOnDisconnect::Raise) {
      EIdException::RaiseWithMessage(std::string(texts::RSNotConnected));
    }
    return 0;
  }
  // Repeats only while nothing was received and the socket is still there;
  // the stack handler's DetectDisconnect releases it after any empty receive.
  int count;
  do {
    if (!WaitReadable(timeout)) {
      if (onReadTimeout == TIdOnReadTimeout::Raise) {
        EIdReadTimeout::RaiseWithMessage(std::string(texts::RSReadTimeout));
      }
      return -1;
    }
    count = ReceiveStep(onDisconnect);
    DetectDisconnect(onDisconnect, TIdBufferedInput::Counts);
  } while (count == 0 && HasSocket());
  return count;
}

int TIdIOHandler::ReceiveStep(TIdOnDisconnect onDisconnect) {
  if (!isOpen_ || !HasSocket()) {
    if (onDisconnect == TIdOnDisconnect::Raise) {
      if (!isOpen_) EIdNotConnected::RaiseWithMessage(std::string(texts::RSNotConnected));
      EIdClosedSocket::RaiseWithMessage(std::string(texts::RSClosedSocket));
    }
    // No receive at all reads as the peer's close.
    PeerClosed = true;
    return 0;
  }
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(RecvBufferSize));
  int count;
  try {
    count = ReceiveChunk(chunk);
  } catch (const EIdSocketError& e) {
    // Any other socket error travels on with PeerClosed and the open flag left as they were.
    if (!EndsTheConnection(e.ErrorCode())) throw;
    PeerWentAway(e.ErrorCode(), onDisconnect);
    return 0;
  }
  if (count > 0) {
    // The buffer was made at full size, so its unused tail is cut off before the intercept sees
    // it. If 100 bytes arrive and the intercept leaves 60, then 60 are appended and returned.
    chunk.resize(static_cast<std::size_t>(count));
    if (intercept_ != nullptr) {
      intercept_->Receive(chunk);
      count = static_cast<int>(chunk.size());
    }
    pendingInput_->Append(chunk);
  }
  // An end of stream, and as well an intercept that kept every byte, reads
  // as the peer's close.
  if (count == 0) PeerClosed = true;
  return count;
}

void TIdIOHandler::PeerWentAway(int code, TIdOnDisconnect onDisconnect) {
  PeerClosed = true;
  // Closing comes before the raise, so the handler is closed whether or not the caller gets an
  // error. With bytes still unread nothing is raised here, and ReceiveStep returns 0.
  Close();
  if (onDisconnect == TIdOnDisconnect::Raise && pendingInput_->Size() == 0) {
    SharedStack->ThrowSocketError(code);
  }
}

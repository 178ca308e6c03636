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

}  // namespace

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
  DetectDisconnect(false, false);
  if (PeerClosed && pendingInput_->Size() == 0) return false;
  return isOpen_;
}

int TIdIOHandler::FillInputBuffer(bool raiseIfDisconnected, std::int32_t timeout,
                                  bool raiseOnTimeout) {
  if (timeout == TimeoutDefault) {
    timeout = (ReadTimeout == TimeoutDefault || ReadTimeout == 0) ? TimeoutInfinite : ReadTimeout;
  }
  DetectDisconnect(raiseIfDisconnected, false);
  if (!HasSocket()) {
    if (raiseIfDisconnected) EIdException::RaiseWithMessage(std::string(texts::RSNotConnected));
    return 0;
  }
  int count;
  do {
    if (!WaitReadable(timeout)) {
      if (raiseOnTimeout) EIdReadTimeout::RaiseWithMessage(std::string(texts::RSReadTimeout));
      return -1;
    }
    count = 0;
    bool receiveFailed = false;
    if (isOpen_) {
      if (HasSocket()) {
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(RecvBufferSize));
        try {
          count = ReceiveChunk(chunk);
        } catch (const EIdSocketError& e) {
          const int code = e.ErrorCode();
          if (code != Id_WSAECONNABORTED && code != Id_WSAECONNRESET &&
              code != Id_WSAESHUTDOWN) {
            throw;
          }
          // An abort, a reset or a shut-down socket is the end of the
          // connection, not a failure of the caller.
          PeerClosed = true;
          Close();
          if (raiseIfDisconnected && pendingInput_->Size() == 0) SharedStack->ThrowSocketError(code);
          receiveFailed = true;
          count = 0;
        }
        if (count > 0) {
          chunk.resize(static_cast<std::size_t>(count));
          if (intercept_ != nullptr) {
            intercept_->Receive(chunk);
            count = static_cast<int>(chunk.size());
          }
          pendingInput_->Append(chunk);
        }
      } else if (raiseIfDisconnected) {
        EIdClosedSocket::RaiseWithMessage(std::string(texts::RSClosedSocket));
      }
    } else if (raiseIfDisconnected) {
      EIdNotConnected::RaiseWithMessage(std::string(texts::RSNotConnected));
    }
    if (count == 0 && !receiveFailed) PeerClosed = true;
    DetectDisconnect(raiseIfDisconnected, false);
  } while (count == 0 && HasSocket());
  return count;
}

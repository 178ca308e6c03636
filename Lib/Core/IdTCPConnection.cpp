/*
 * Ties a connection to its I/O handler and an optional intercept, and takes the connection down.
 * SetIOHandler and SetIntercept keep the two linked to each other and to this object, and refuse a
 * pair of different intercepts. Free notifications let Notification drop a pointer when its
 * component is destroyed elsewhere. handlerManaged_ decides whether a replaced handler is
 * destroyed or merely released.
 */
#include "IdTCPConnection.h"

#include <exception>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

namespace {

std::unique_ptr<TIdReply> CreateReplyRFC() { return std::make_unique<TIdReplyRFC>(); }

}  // namespace

TIdTCPConnection::~TIdTCPConnection() {
  if (ioHandler_ != nullptr) {
    // Only an intercept could make the close fail; destruction goes on.
    try {
      ioHandler_->Close();
    } catch (...) {
    }
    // In a destructor this virtual call runs this class's version, even for a client object.
    SetIOHandler(nullptr);
  }
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(this);
}

void TIdTCPConnection::Initialize() {
  TIdComponent::Initialize();
  const TIdReplyClass replyClass = GetReplyClass();
  greeting_ = replyClass();
  lastCmdResult_ = replyClass();
}

TIdReplyClass TIdTCPConnection::GetReplyClass() const { return &CreateReplyRFC; }

void TIdTCPConnection::SetIOHandler(TIdIOHandler* value) {
  // Without this return, assigning the current managed handler again would delete it and then go
  // on using it.
  if (value == ioHandler_) return;
  // Checked before anything changes, so a conflict leaves the old handler in place. It takes two
  // different intercepts; if only one side has one, the assignment goes ahead.
  if (value != nullptr && intercept_ != nullptr && value->Intercept() != nullptr &&
      value->Intercept() != intercept_) {
    EIdException::RaiseWithMessage(std::string(texts::RSInterceptConflict));
  }
  if (handlerManaged_ && ioHandler_ != nullptr) {
    TIdIOHandler* managed = ioHandler_;
    // Cleared before the delete, so a removal notice arriving during the destruction matches
    // nothing and the release block below is skipped.
    ioHandler_ = nullptr;
    delete managed;
  }
  socketHandler_ = nullptr;
  handlerManaged_ = false;
  // Only an unmanaged handler gets here; it is unhooked but not destroyed, since it belongs to
  // whoever assigned it.
  if (ioHandler_ != nullptr) {
    ioHandler_->SetWorkForward(nullptr);
    ioHandler_->RemoveFreeNotification(this);
  }
  if (value != nullptr) {
    value->FreeNotification(this);
    value->SetWorkForward(this);
    // A connection without an intercept leaves the handler's own one alone, and Intercept() then
    // reports that one.
    if (intercept_ != nullptr) value->SetIntercept(intercept_);
    socketHandler_ = dynamic_cast<TIdIOHandlerSocket*>(value);
  }
  ioHandler_ = value;
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
  return ioHandler_ != nullptr ? ioHandler_->Intercept() : intercept_;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  if (value == intercept_) return;
  if (ioHandler_ != nullptr && value != nullptr && ioHandler_->Intercept() != nullptr &&
      ioHandler_->Intercept() != value) {
    EIdException::RaiseWithMessage(std::string(texts::RSInterceptConflict));
  }
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(this);
  intercept_ = value;
  if (value != nullptr) value->FreeNotification(this);
  // A null value is passed on too, so removing the connection's intercept also removes it from the
  // handler.
  if (ioHandler_ != nullptr) ioHandler_->SetIntercept(value);
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == intercept_) {
    intercept_ = nullptr;
  }
  if (ioHandler_ != nullptr && component == static_cast<TComponent*>(ioHandler_)) {
    ioHandler_ = nullptr;
    // Both pointers name the same object, so they have to be cleared together.
    socketHandler_ = nullptr;
  }
}

bool TIdTCPConnection::IsConnected() {
  return ioHandler_ != nullptr && ioHandler_->IsConnected();
}

void TIdTCPConnection::Disconnect(TIdPeerNotice peerNotice) {
  // The handler is closed even when asking the peer side fails; that
  // failure then travels on.
  std::exception_ptr failure;
  if (peerNotice == TIdPeerNotice::Notify) {
    try {
      if (IsConnected()) NotifyPeerOfDisconnect();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (ioHandler_ != nullptr && ioHandler_->IsOpen()) {
    ReportStatus(hsDisconnecting);
    ioHandler_->Close();
    ReportDisconnected();
    ReportStatus(hsDisconnected);
  }
  // Bytes the peer sent and nobody read (a greeting, say) would otherwise
  // keep a closed handler answering "connected", and every later Connect
  // would fail with "Already connected.".
  if (ioHandler_ != nullptr) ioHandler_->PendingInput()->Clear();
  // Raised only now, so a failed goodbye cannot keep the handler open or its unread input in
  // place.
  if (failure) std::rethrow_exception(failure);
}

void TIdTCPConnection::ReportDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

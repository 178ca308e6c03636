// A TCP connection: holds its I/O handler (owning it when it made it
// itself), answers whether it is connected and disconnects.
#pragma once

#include <memory>

#include "IdComponent.h"
#include "IdIOHandler.h"
#include "IdIOHandlerSocket.h"
#include "IdIntercept.h"

// The reply objects that protocols built on a connection would use; nothing
// here reads them.
class TIdReply {
 public:
  virtual ~TIdReply() = default;
};
class TIdReplyRFC : public TIdReply {};
using TIdReplyClass = std::unique_ptr<TIdReply> (*)();

// Whether Disconnect lets the peer know first (NotifyPeerOfDisconnect,
// which a protocol fills with its goodbye) or skips that.
enum class TIdPeerNotice { Notify, Skip };

class TIdTCPConnection : public TIdComponent {
 public:
  // Closes an assigned handler and lets it go (destroying a managed one),
  // with no status notification.
  ~TIdTCPConnection() override;
  void Initialize() override;

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  virtual void SetIOHandler(TIdIOHandler* value);
  TIdIOHandlerSocket* SocketHandler() const { return socketHandler_; }
  bool HandlerManaged() const { return handlerManaged_; }

  // The handler's intercept when a handler is assigned, else the
  // connection's own.
  virtual TIdConnectionIntercept* Intercept() const;
  virtual void SetIntercept(TIdConnectionIntercept* value);

  virtual bool IsConnected();
  // Closes an open handler and discards what it received and nobody read, so
  // that the connection no longer counts as connected. With
  // TIdPeerNotice::Notify it runs the connected check first, to notify only
  // a peer that is still there (IdIOHandler.h says why that check stays).
  virtual void Disconnect(TIdPeerNotice peerNotice);
  void Disconnect() { Disconnect(TIdPeerNotice::Notify); }
  virtual void NotifyPeerOfDisconnect() {}

  TNotifyEvent OnDisconnected;

 protected:
  explicit TIdTCPConnection(TComponent* owner) : TIdComponent(owner) {}
  void Notification(TComponent* component, TOperation operation) override;

  virtual void ReportDisconnected();
  virtual TIdReplyClass GetReplyClass() const;
  void SetHandlerManaged(bool value) { handlerManaged_ = value; }

 private:
  std::unique_ptr<TIdReply> greeting_;
  TIdConnectionIntercept* intercept_ = nullptr;
  TIdIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdReply> lastCmdResult_;
  bool handlerManaged_ = false;
  TIdIOHandlerSocket* socketHandler_ = nullptr;
};

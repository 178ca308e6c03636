// An I/O handler over one socket handle: it opens by allocating, binding and
// configuring the socket, and closes by releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IdIOHandler.h"
#include "IdSocketHandle.h"

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  ~TIdIOHandlerSocket() override;

  std::string Destination() const override;
  // Splits at the last ":" into Host and Port (DefaultPort for a port text
  // that is not a number); a text without ":" changes nothing.
  void SetDestination(const std::string& value) override;

  bool HasSocket() const override;
  void Close() override;
  void Open() override;

  // Allocates, binds and configures the socket.
  virtual void EstablishConnection();

  TIdSocketHandle* SocketHandle() const { return socketHandle_.get(); }

  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket value);
  bool UseNagle() const;
  void SetUseNagle(bool value);

  // Reading the slot while it is empty makes a (never enabled) proxy
  // description that the handler owns.
  TIdCustomTransparentProxy* TransparentProxy();
  void SetTransparentProxy(TIdCustomTransparentProxy* value);
  TIdCustomTransparentProxy* TransparentProxySlot() const { return transparentProxy_; }

  std::string BoundIP;
  std::uint16_t BoundPort = 0;
  std::uint16_t BoundPortHigh = 0;
  std::uint16_t BoundPortLow = 0;
  std::uint16_t DefaultPort = 0;
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;
  TIdIPVersion IPVersion = Id_IPv4;

 protected:
  explicit TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}
  void Notification(TComponent* component, TOperation operation) override;

  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();

 private:
  std::unique_ptr<TIdSocketHandle> socketHandle_;
  TIdCustomTransparentProxy* transparentProxy_ = nullptr;
  std::unique_ptr<TIdCustomTransparentProxy> ownedProxy_;
  TIdReuseSocket reuseSocket_ = rsOSDependent;
  bool useNagle_ = true;
};

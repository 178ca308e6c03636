// An I/O handler over one socket handle: it opens by allocating, binding and
// configuring the socket, and closes by releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

  // Also passes reuse and Nagle on to an existing socket, as their setters
  // do.
  void SetSettings(const TIdConnectSettings& value) override;

  // Allocates, binds and configures the socket from the settings, and
  // forgets the result of the connect before.
  virtual void EstablishConnection();

  // Open in steps, for a caller that waits for the connect's end itself
  // (one thread driving many connects): StartOpen does what Open does up to
  // the start of the connect, ContinueOpen waits at most `ms` for its end
  // (0 looks once). Each gives true once the connect has ended, and raises
  // what Open raises. This handler's connect ends within StartOpen; a
  // handler with a connect of its own in steps overrides the two
  // establishing steps.
  bool StartOpen();
  bool ContinueOpen(std::int32_t ms) { return ContinueEstablish(ms); }
  virtual bool StartEstablish() {
    EstablishConnection();
    return true;
  }
  virtual bool ContinueEstablish(std::int32_t) { return true; }

  // The last connect attempt (TIdConnectResult), from its start in
  // EstablishConnection.
  const TIdConnectResult& LastConnect() const { return lastConnect_; }
  // The handshake of the last connect: the operating system's connect and
  // the wait for its completion, nothing else, on the monotonic clock.
  // Valid after a connect that succeeded; zero before one.
  std::chrono::nanoseconds ConnectDuration() const { return lastConnect_.connectDuration; }
  // The name lookup of the last connect; empty when the host was an address
  // text and nothing was looked up.
  std::optional<std::chrono::nanoseconds> LookupDuration() const { return lastConnect_.lookupDuration; }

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

  // Views onto the settings, as ConnectTimeout is.
  std::string& BoundIP = OwnSettings().boundIP;
  std::string& BoundInterface = OwnSettings().boundInterface;
  std::uint16_t& BoundPort = OwnSettings().boundPort;
  std::uint16_t& BoundPortHigh = OwnSettings().boundPortHigh;
  std::uint16_t& BoundPortLow = OwnSettings().boundPortLow;
  std::uint16_t DefaultPort = 0;
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;
  TIdIPVersion& IPVersion = OwnSettings().ipVersion;

 protected:
  explicit TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}
  void Notification(TComponent* component, TOperation operation) override;

  // The open up to the connect; true when there is a destination to
  // connect to.
  bool PrepareOpen();

  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();

  // What the connect found out so far; a descendant's connect fills it.
  TIdConnectResult& RecordedConnect() { return lastConnect_; }

 private:
  std::unique_ptr<TIdSocketHandle> socketHandle_;
  TIdCustomTransparentProxy* transparentProxy_ = nullptr;
  std::unique_ptr<TIdCustomTransparentProxy> ownedProxy_;
  TIdConnectResult lastConnect_;
};

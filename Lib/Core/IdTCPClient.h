// The TCP client: the settings of one outgoing connection and Connect, which
// hands them to an I/O handler (its own stack handler unless one is
// assigned) and opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "IdTCPConnection.h"

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  void Initialize() override;

  // Raises EIdAlreadyConnected, EIdHostRequired, EIdPortRequired, or what
  // opening the handler raises; after a failure in opening, the handler is
  // closed and, when the client made it, discarded.
  virtual void Connect();
  // The same connect in steps, for one thread that drives many connects:
  // StartConnect does all that Connect does up to the start of the
  // operating system's connect and gives true when the connect has already
  // ended; ContinueConnect waits at most `ms` (0 looks once) and gives true
  // once it has ended. A connect ends connected or raises what Connect
  // raises, with the same clean-up; the connect limit is ConnectTimeout, as
  // for Connect. ContinueConnect without a connect under way raises
  // EIdNotConnected.
  bool StartConnect();
  bool ContinueConnect(std::int32_t ms);
  // The socket whose connect is under way between the two steps, for a
  // caller that waits for it to become writable; Id_INVALID_SOCKET otherwise.
  TIdStackSocketHandle ConnectingSocket() const;
  // The address that the last connect connected to, or tried, as the
  // library writes it; empty when it failed before it had one (a name that
  // did not resolve).
  const std::string& LastAddress() const { return lastAddress_; }

  void SetIOHandler(TIdIOHandler* value) override;

  // The socket handler's durations of the last connect (see
  // TIdIOHandlerSocket); zero and empty without a socket handler.
  std::chrono::nanoseconds ConnectDuration() const;
  std::optional<std::chrono::nanoseconds> LookupDuration() const;

  const std::string& Host() const { return host_; }
  virtual void SetHost(const std::string& value);
  std::uint16_t Port() const { return port_; }
  // Keeps the low 16 bits of whatever integer it is given.
  virtual void SetPort(std::int64_t value);
  TIdIPVersion IPVersion() const { return ipVersion_; }
  virtual void SetIPVersion(TIdIPVersion value);
  std::int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(std::int32_t value);
  std::int32_t ReadTimeout() const;
  void SetReadTimeout(std::int32_t value);
  const std::string& BoundIP() const { return boundIP_; }
  void SetBoundIP(const std::string& value);
  std::uint16_t BoundPort() const { return boundPort_; }
  void SetBoundPort(std::uint16_t value);
  std::uint16_t BoundPortLow() const { return boundPortLow_; }
  void SetBoundPortLow(std::uint16_t value);
  std::uint16_t BoundPortHigh() const { return boundPortHigh_; }
  void SetBoundPortHigh(std::uint16_t value);
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket value);
  bool UseNagle() const;
  void SetUseNagle(bool value);
  const TNotifyEvent& OnBeforeBind() const { return onBeforeBind_; }
  void SetOnBeforeBind(TNotifyEvent value);
  const TNotifyEvent& OnAfterBind() const { return onAfterBind_; }
  void SetOnAfterBind(TNotifyEvent value);
  const TNotifyEvent& OnSocketAllocated() const { return onSocketAllocated_; }
  void SetOnSocketAllocated(TNotifyEvent value);

  TNotifyEvent OnConnected;

 protected:
  explicit TIdTCPClientCustom(TComponent* owner) : TIdTCPConnection(owner) {}

  virtual void ReportConnected();
  virtual TIdIOHandler* MakeHandler();

 private:
  void CopySettingsToHandler();
  // Connect's checks and handler, then `open`, one step of opening it.
  template <class Step>
  bool OpenInStep(Step open);
  // One step of opening; once it ends, what follows a connect, and on a
  // failure the clean-up.
  template <class Step>
  bool ContinueInStep(Step step);

  void NoteAddress();

  bool connectUnderWay_ = false;
  std::string lastAddress_;

  std::string boundIP_;
  std::uint16_t boundPort_ = 0;
  std::uint16_t boundPortHigh_ = 0;
  std::uint16_t boundPortLow_ = 0;
  std::int32_t connectTimeout_ = 0;
  std::string host_;
  TIdIPVersion ipVersion_ = Id_IPv4;
  std::uint16_t port_ = 0;
  std::int32_t readTimeout_ = TimeoutDefault;
  TIdReuseSocket reuseSocket_ = rsOSDependent;
  bool useNagle_ = true;
  TNotifyEvent onBeforeBind_;
  TNotifyEvent onAfterBind_;
  TNotifyEvent onSocketAllocated_;
};

class TIdTCPClient : public TIdTCPClientCustom {
  VANTICK_COMPONENT_FACTORY(TIdTCPClient);

 protected:
  explicit TIdTCPClient(TComponent* owner) : TIdTCPClientCustom(owner) {}
};

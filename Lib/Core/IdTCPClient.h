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

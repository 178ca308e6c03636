// The TCP client: the settings of one outgoing connection and Connect, which
// lends them to an I/O handler (its own stack handler unless one is
// assigned) as it opens it, and keeps what the connect found out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "IdConnectSettings.h"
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

  void SetIOHandler(TIdIOHandler* value) override;

  // What the last call of Connect found out (TIdConnectResult): after a
  // failure, as far as it got; empty when it failed before opening a
  // handler, or the handler is not a socket handler.
  const TIdConnectResult& LastConnect() const { return lastConnect_; }
  // The durations of LastConnect.
  std::chrono::nanoseconds ConnectDuration() const { return lastConnect_.connectDuration; }
  std::optional<std::chrono::nanoseconds> LookupDuration() const { return lastConnect_.lookupDuration; }

  // The settings Connect lends its handler. The setters below also pass
  // their value on to an assigned handler at once.
  const TIdConnectSettings& Settings() const { return settings_; }

  const std::string& Host() const { return settings_.host; }
  virtual void SetHost(const std::string& value);
  std::uint16_t Port() const { return static_cast<std::uint16_t>(settings_.port); }
  // Keeps the low 16 bits of whatever integer it is given.
  virtual void SetPort(std::int64_t value);
  TIdIPVersion IPVersion() const { return settings_.ipVersion; }
  virtual void SetIPVersion(TIdIPVersion value);
  std::int32_t ConnectTimeout() const { return settings_.connectTimeout; }
  void SetConnectTimeout(std::int32_t value);
  std::int32_t ReadTimeout() const;
  void SetReadTimeout(std::int32_t value);
  const std::string& BoundIP() const { return settings_.boundIP; }
  void SetBoundIP(const std::string& value);
  const std::string& BoundInterface() const { return settings_.boundInterface; }
  void SetBoundInterface(const std::string& value);
  std::uint16_t BoundPort() const { return settings_.boundPort; }
  void SetBoundPort(std::uint16_t value);
  std::uint16_t BoundPortLow() const { return settings_.boundPortLow; }
  void SetBoundPortLow(std::uint16_t value);
  std::uint16_t BoundPortHigh() const { return settings_.boundPortHigh; }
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
  // Gives an assigned socket handler the client's bind events.
  void PassEventsToHandler();
  // Keeps the handler's account of the connect, which may be about to be
  // discarded with the handler.
  void TakeConnectResult();
  // Connect's checks and handler, then `open`, one step of opening it.
  template <class Step>
  bool OpenInStep(Step open);
  // One step of opening; once it ends, what follows a connect, and on a
  // failure the clean-up.
  template <class Step>
  bool ContinueInStep(Step step);

  bool connectUnderWay_ = false;

  TIdConnectSettings settings_;
  TIdConnectResult lastConnect_;
  TNotifyEvent onBeforeBind_;
  TNotifyEvent onAfterBind_;
  TNotifyEvent onSocketAllocated_;
};

class TIdTCPClient : public TIdTCPClientCustom {
  VANTICK_COMPONENT_FACTORY(TIdTCPClient);

 protected:
  explicit TIdTCPClient(TComponent* owner) : TIdTCPClientCustom(owner) {}
};

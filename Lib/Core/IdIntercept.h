// The connection intercept and the transparent proxy: slots that a
// connection and its handler keep, with just the behaviour the tool relies
// on (neither does anything to the bytes or the connect here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IdComponent.h"
#include "IdStack.h"

class TIdConnectionIntercept : public TIdComponent {
  VANTICK_COMPONENT_FACTORY(TIdConnectionIntercept);

 public:
  // The connection is up; `connection` is the component that connected.
  virtual void Connect(TComponent* connection);
  // The connection is going.
  virtual void Disconnect();
  // Received bytes pass through here before they are buffered.
  virtual void Receive(std::vector<std::uint8_t>& bytes);

  int ConnectCount() const { return connectCount_; }
  int DisconnectCount() const { return disconnectCount_; }

 protected:
  explicit TIdConnectionIntercept(TComponent* owner) : TIdComponent(owner) {}

 private:
  int connectCount_ = 0;
  int disconnectCount_ = 0;
};

class TIdCustomTransparentProxy : public TIdComponent {
 public:
  virtual bool Enabled() const { return false; }
  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }
  TIdIPVersion IPVersion() const { return ipVersion_; }

 protected:
  explicit TIdCustomTransparentProxy(TComponent* owner) : TIdComponent(owner) {}

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
};

// The proxy description a handler makes when its proxy slot is read while
// empty. It is never enabled here.
class TIdSocksInfo : public TIdCustomTransparentProxy {
  VANTICK_COMPONENT_FACTORY(TIdSocksInfo);

 protected:
  explicit TIdSocksInfo(TComponent* owner) : TIdCustomTransparentProxy(owner) {}
};

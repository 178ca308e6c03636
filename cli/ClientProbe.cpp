#include "ClientProbe.h"

#include <string>

#include "HostText.h"
#include "IdSSLIOHandlerSocket.h"
#include "IdTCPClient.h"
#include "Probe.h"

namespace vantick::cli {

namespace {

class ClientProbe final : public ProbeTarget {
 public:
  explicit ClientProbe(const ProbeTargetSettings& settings)
      : settings_{settings.connectTimeoutMs, settings.phases},
        lookUpEveryProbe_(settings.lookUpEveryProbe),
        client_(TIdTCPClient::Create()) {
    client_->SetHost(settings.host);
    client_->SetPort(settings.port);
    client_->SetIPVersion(settings.family);
    client_->SetBoundIP(settings.local.address);
    client_->SetBoundInterface(settings.local.interfaceName);
    if (settings.phases.tls) {
      // Owned by the client. The name to check is the host as given, which
      // the client's host gives way to once the name is looked up.
      auto* handler = TIdSSLIOHandlerSocket::Create(*client_);
      handler->PeerName = settings.tls.sni.value_or(settings.host);
      handler->CAFile = settings.tls.caFile.value_or("");
      handler->Verify = settings.tls.insecure ? TIdTLSVerify::Skipped : TIdTLSVerify::Required;
      client_->SetIOHandler(handler);
    }
  }

  ProbeResult Probe() override {
    ProbeResult result = engine::RunProbe(*client_, settings_);
    // A name is looked up once: the address of the first lookup that gave
    // one takes the name's place in the client, which then looks nothing up.
    if (!lookUpEveryProbe_ && result.lookupTime && !result.address.empty()) client_->SetHost(result.address);
    // The options form shows an IPv6 address in its shortest form.
    result.address = AddressText(result.address);
    return result;
  }

 private:
  const engine::ProbeSettings settings_;
  const bool lookUpEveryProbe_;
  std::unique_ptr<TIdTCPClient> client_;
};

}  // namespace

std::unique_ptr<ProbeTarget> MakeClientProbe(const ProbeTargetSettings& settings) {
  return std::make_unique<ClientProbe>(settings);
}

}  // namespace vantick::cli

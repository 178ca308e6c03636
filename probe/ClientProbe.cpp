#include "ClientProbe.h"

#include <chrono>
#include <optional>
#include <string>

#include "HostText.h"
#include "IdException.h"
#include "IdTCPClient.h"
#include "ProbeLoop.h"
#include "Rtl/RtlException.h"

namespace vantick::probe {

namespace {

class ClientProbe final : public ProbeTarget {
 public:
  explicit ClientProbe(const ProbeTargetSettings& settings) : settings_(settings), client_(TIdTCPClient::Create()) {
    client_->SetHost(settings.host);
    client_->SetPort(settings.port);
    client_->SetIPVersion(settings.family == AddressFamily::IPv6 ? Id_IPv6 : Id_IPv4);
  }

  ProbeResult Probe() override {
    ProbeResult result;
    result.family = settings_.family;
    try {
      client_->SetConnectTimeout(settings_.connectTimeoutMs);
      client_->Connect();
      // The handshake alone, and the lookup's own span, as the handler
      // measured them around the system's calls.
      result.connectTime = client_->ConnectDuration();
      result.lookupTime = client_->LookupDuration();
      if (client_->IsConnected()) {
        client_->Disconnect();
        result.outcome = ProbeOutcome::Reply;
      } else {
        result.outcome = ProbeOutcome::NoResponse;
      }
    } catch (const EIdConnectTimeout& failure) {
      result.outcome = ProbeOutcome::Timeout;
      result.message = failure.Message();
    } catch (const EIdSocketError& failure) {
      result.outcome = ProbeOutcome::Error;
      result.errorCode = failure.ErrorCode();
      result.message = failure.Message();
    } catch (const Exception& failure) {
      result.outcome = ProbeOutcome::Error;
      result.message = failure.Message();
    }
    // The address connected to or tried, as far as the connect got.
    result.address = AddressText(client_->LastConnect().address);
    // Whatever the probe raised, the next one starts disconnected.
    DisconnectQuietly(*client_);
    return result;
  }

 private:
  const ProbeTargetSettings settings_;
  std::unique_ptr<TIdTCPClient> client_;
};

}  // namespace

std::unique_ptr<ProbeTarget> MakeClientProbe(const ProbeTargetSettings& settings) {
  return std::make_unique<ClientProbe>(settings);
}

}  // namespace vantick::probe

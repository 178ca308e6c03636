#include "ClientProbe.h"

#include <chrono>
#include <optional>
#include <string>

#include "HostText.h"
#include "IdException.h"
#include "IdTCPClient.h"
#include "Rtl/RtlException.h"

namespace vantick::probe {

namespace {

using Clock = std::chrono::steady_clock;

class ClientProbe final : public ProbeTarget {
 public:
  explicit ClientProbe(const ProbeTargetSettings& settings) : settings_(settings), client_(TIdTCPClient::Create()) {
    client_->SetHost(settings.host);
    client_->SetPort(settings.port);
    client_->SetIPVersion(settings.family == AddressFamily::IPv6 ? Id_IPv6 : Id_IPv4);
    // The handler reports, on this thread, when it starts to resolve the
    // host and when it starts to connect, with the address it connects to.
    client_->OnStatus = [this](TComponent* sender, TIdStatus status, const std::string&) {
      OnStatus(sender, status);
    };
  }

  ProbeResult Probe() override {
    ProbeResult result;
    result.family = settings_.family;
    lookupStarted_.reset();
    lookupEnded_.reset();
    address_.clear();
    try {
      client_->SetConnectTimeout(settings_.connectTimeoutMs);
      const Clock::time_point connectStart = Clock::now();
      client_->Connect();
      const Clock::time_point connectEnd = Clock::now();
      ReadTimes(result, connectEnd - connectStart);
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
    result.address = AddressText(address_);
    // Whatever the probe raised, the next one starts disconnected; a failure
    // here was the probe's own failure already, or has nothing to add.
    try {
      client_->Disconnect();
    } catch (const Exception&) {
    }
    return result;
  }

 private:
  // The probe's times, read in this one place: the span around Connect (which
  // holds the lookup as well), and the lookup as the status reports bound it.
  void ReadTimes(ProbeResult& result, Clock::duration aroundConnect) const {
    result.connectTime = std::chrono::duration_cast<std::chrono::nanoseconds>(aroundConnect);
    if (lookupStarted_ && lookupEnded_) {
      result.lookupTime = std::chrono::duration_cast<std::chrono::nanoseconds>(*lookupEnded_ - *lookupStarted_);
    }
  }

  void OnStatus(TComponent* sender, TIdStatus status) {
    if (status == hsResolving) {
      lookupStarted_ = Clock::now();
    } else if (status == hsConnecting) {
      if (lookupStarted_) lookupEnded_ = Clock::now();
      if (const auto* handler = dynamic_cast<TIdIOHandlerSocket*>(sender); handler && handler->SocketHandle()) {
        address_ = handler->SocketHandle()->RemoteIP;
      }
    }
  }

  const ProbeTargetSettings settings_;
  std::unique_ptr<TIdTCPClient> client_;
  std::optional<Clock::time_point> lookupStarted_;
  std::optional<Clock::time_point> lookupEnded_;
  std::string address_;
};

}  // namespace

std::unique_ptr<ProbeTarget> MakeClientProbe(const ProbeTargetSettings& settings) {
  return std::make_unique<ClientProbe>(settings);
}

}  // namespace vantick::probe

#include "ProbePhases.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "IdResourceStrings.h"
#include "IdSSLIOHandlerSocket.h"
#include "Probe.h"
#include "Rtl/RtlException.h"

namespace vantick::engine {

namespace {

using Clock = std::chrono::steady_clock;

std::int32_t MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<std::int32_t>(std::max<long long>(left, 0));
}

void Handshake(TIdIOHandler& handler, Clock::time_point deadline, ProbeResult& result) {
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocket*>(&handler);
  if (tls == nullptr) RaiseAssertion("engine/ProbePhases", __LINE__);
  result.phase = ProbePhase::Tls;
  const std::int32_t left = MillisecondsLeft(deadline);
  if (left == 0) EIdTLSTimeout::RaiseWithMessage("TLS handshake timed out.");
  try {
    tls->StartTLS(left);
  } catch (const EIdTLSError&) {
    result.tls = tls->LastSession();
    throw;
  }
  result.tls = tls->LastSession();
  result.tlsTime = tls->LastSession().handshakeDuration;
  if (result.tls->notAfter) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t seconds = *result.tls->notAfter - now;
    result.certDaysLeft = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  }
}

// Reads up to the first LF, or kFirstLineLimit bytes, or the peer's close
// after some bytes; only as much as that takes.
void FirstBytes(TIdIOHandler& handler, const PhaseSettings& settings, Clock::time_point deadline,
                ProbeResult& result) {
  result.phase = ProbePhase::FirstByte;
  const Clock::time_point start = Clock::now();
  std::string line;
  for (;;) {
    const std::int32_t left = MillisecondsLeft(deadline);
    if (left == 0 || !handler.WaitReadable(left)) {
      EIdReadTimeout::RaiseWithMessage(std::string(texts::RSReadTimeout));
    }
    std::vector<std::uint8_t> chunk(kFirstLineLimit - line.size());
    const int count = handler.ReceiveChunk(chunk);
    if (count < 0) continue;
    if (count == 0) {
      if (line.empty()) EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
      break;
    }
    if (line.empty()) result.firstByteTime = Clock::now() - start;
    line.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(count));
    if (line.find('\n') != std::string::npos || line.size() >= kFirstLineLimit) break;
  }
  const std::size_t end = line.find('\n');
  if (end != std::string::npos) line.resize(end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  result.firstLine = line;
  if (settings.expect && line.find(*settings.expect) == std::string::npos) {
    EIdUnexpectedReply::RaiseWithMessage("Unexpected reply: \"" + EscapedText(line) + "\"");
  }
}

}  // namespace

void RunPhases(TIdIOHandler& handler, const PhaseSettings& settings, Clock::time_point deadline,
               ProbeResult& result) {
  if (settings.tls) Handshake(handler, deadline, result);
  if (settings.firstByte || settings.expect) FirstBytes(handler, settings, deadline, result);
}

std::string EscapedText(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          text.push_back(c);
        } else {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
          text += escaped;
        }
    }
  }
  return text;
}

}  // namespace vantick::engine

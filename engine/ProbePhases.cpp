/*
 * Runs what follows a connect, an optional TLS handshake and then an optional read of the peer's
 * first line, writing findings into the caller's ProbeResult. RunPhases does it in one blocking
 * call bounded by a deadline. PhaseSteps does it piecemeal: Begin, then Step whenever the socket
 * is ready, until Nothing comes back, with Expire called by the owner when time is up. Both report
 * failure by raising, which Probe turns into an outcome, and both share the helpers that read and
 * check the line.
 */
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

// Rounds down to whole milliseconds and never goes below 0, so 0.4 ms left already counts as
// expired.
std::int32_t MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<std::int32_t>(std::max<long long>(left, 0));
}

TIdSSLIOHandlerSocket& TlsHandler(TIdIOHandler& handler) {
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocket*>(&handler);
  if (tls == nullptr) RaiseAssertion("engine/ProbePhases", __LINE__);
  return *tls;
}

// What a handshake that succeeded learnt.
void TakeSession(const TIdSSLIOHandlerSocket& tls, ProbeResult& result) {
  result.tls = tls.LastSession();
  result.tlsTime = tls.LastSession().handshakeDuration;
  // A session without an expiry date leaves certDaysLeft empty.
  if (result.tls->notAfter) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t seconds = *result.tls->notAfter - now;
    // Integer division truncates towards zero, so negative values are rounded by hand: 90000 s
    // left gives 1 day, 1 s past expiry gives -1, and 86401 s past gives -2.
    result.certDaysLeft = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  }
}

void Handshake(TIdIOHandler& handler, Clock::time_point deadline, ProbeResult& result) {
  TIdSSLIOHandlerSocket& tls = TlsHandler(handler);
  result.phase = ProbePhase::Tls;
  const std::int32_t left = MillisecondsLeft(deadline);
  if (left == 0) EIdTLSTimeout::RaiseWithMessage("TLS handshake timed out.");
  try {
    tls.StartTLS(left);
  } catch (const EIdTLSError&) {
    // Keeps what the failed handshake learnt before the exception goes on to Probe; tlsTime and
    // certDaysLeft stay empty.
    result.tls = tls.LastSession();
    throw;
  }
  TakeSession(tls, result);
}

// Takes one chunk of the peer's first line into `line`: true once the line
// is whole (LF, kFirstLineLimit bytes, or the peer's close after some
// bytes), false when more may come. Reads only as much as that takes.
bool TakeFirstBytes(TIdIOHandler& handler, Clock::time_point start, std::string& line, ProbeResult& result) {
  // Sized to the room left, so the line cannot outgrow kFirstLineLimit. Callers must stop once
  // this returns true, or the buffer could be empty.
  std::vector<std::uint8_t> chunk(kFirstLineLimit - line.size());
  const int count = handler.ReceiveChunk(chunk);
  // A negative count means nothing to take yet, while zero is the peer's close.
  if (count < 0) return false;
  if (count == 0) {
    if (line.empty()) EIdConnClosedGracefully::RaiseWithMessage(std::string(texts::RSConnectionClosedGracefully));
    return true;
  }
  // The line is empty only before the first chunk, so later chunks do not move the time.
  if (line.empty()) result.firstByteTime = Clock::now() - start;
  line.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(count));
  return line.find('\n') != std::string::npos || line.size() >= kFirstLineLimit;
}

// The whole first line: kept without its line end, and checked.
void EndFirstLine(std::string line, const PhaseSettings& settings, ProbeResult& result) {
  const std::size_t end = line.find('\n');
  // Bytes that came after the LF in the same chunk are dropped: "220 ok\r\nmore" becomes "220 ok".
  if (end != std::string::npos) line.resize(end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Stored before the check, so a mismatch still reports the line that was read.
  result.firstLine = line;
  if (settings.expect && line.find(*settings.expect) == std::string::npos) {
    EIdUnexpectedReply::RaiseWithMessage("Unexpected reply: \"" + EscapedText(line) + "\"");
  }
}

[[noreturn]] void FirstBytesTimedOut() { EIdReadTimeout::RaiseWithMessage(std::string(texts::RSReadTimeout)); }

void FirstBytes(TIdIOHandler& handler, const PhaseSettings& settings, Clock::time_point deadline,
                ProbeResult& result) {
  result.phase = ProbePhase::FirstByte;
  const Clock::time_point start = Clock::now();
  std::string line;
  for (;;) {
    // Worked out anew each round, so a peer that trickles single bytes cannot stretch the
    // deadline.
    const std::int32_t left = MillisecondsLeft(deadline);
    if (left == 0 || !handler.WaitReadable(left)) FirstBytesTimedOut();
    if (TakeFirstBytes(handler, start, line, result)) break;
  }
  EndFirstLine(std::move(line), settings, result);
}

}  // namespace

void RunPhases(TIdIOHandler& handler, const PhaseSettings& settings, Clock::time_point deadline,
               ProbeResult& result) {
  if (settings.tls) Handshake(handler, deadline, result);
  // An expected text needs the first line, so it triggers the read even when firstByte is off.
  if (settings.firstByte || settings.expect) FirstBytes(handler, settings, deadline, result);
}

PhaseSteps::PhaseSteps(TIdIOHandler& handler, const PhaseSettings& settings, ProbeResult& result)
    : handler_(handler), settings_(settings), result_(result) {}

PhaseWait PhaseSteps::Begin() {
  if (!settings_.tls) return StartFirstBytes();
  stage_ = Stage::Handshake;
  result_.phase = ProbePhase::Tls;
  TIdSSLIOHandlerSocket& tls = TlsHandler(handler_);
  try {
    tls.BeginTLS();
  } catch (const EIdTLSError&) {
    result_.tls = tls.LastSession();
    throw;
  }
  // Goes straight into the first look, so Begin can itself finish the phases or raise.
  return Step();
}

PhaseWait PhaseSteps::Step() {
  if (stage_ == Stage::Handshake) {
    TIdSSLIOHandlerSocket& tls = TlsHandler(handler_);
    TIdTLSStep step{};
    try {
      step = tls.ContinueTLS();
    } catch (const EIdTLSError&) {
      result_.tls = tls.LastSession();
      throw;
    }
    if (step == TIdTLSStep::WantRead) return PhaseWait::Readable;
    if (step == TIdTLSStep::WantWrite) return PhaseWait::Writable;
    // Reached only when the handshake wants neither reading nor writing, which means it is
    // complete.
    TakeSession(tls, result_);
    return StartFirstBytes();
  }
  if (stage_ != Stage::FirstBytes) return PhaseWait::Nothing;
  // TLS may hold a whole record already; otherwise a look that finds nothing
  // is harmless on the non-blocking socket, and one on a blocking socket
  // only follows readiness.
  if (!handler_.WaitReadable(0)) return PhaseWait::Readable;
  if (!TakeFirstBytes(handler_, firstBytesStart_, line_, result_)) return PhaseWait::Readable;
  // Set before the check, which may raise, so a further Step would not read again.
  stage_ = Stage::Done;
  EndFirstLine(std::move(line_), settings_, result_);
  return PhaseWait::Nothing;
}

void PhaseSteps::Expire() {
  // Expire never returns normally: should TimeOutTLS come back, the read time-out is raised
  // instead. Probe relies on this, since its step reports "not ended" after the call.
  if (stage_ == Stage::Handshake) TlsHandler(handler_).TimeOutTLS();
  FirstBytesTimedOut();
}

PhaseWait PhaseSteps::StartFirstBytes() {
  // Done is the default, so with no first line wanted a later Step also answers Nothing.
  stage_ = Stage::Done;
  if (!settings_.firstByte && !settings_.expect) return PhaseWait::Nothing;
  stage_ = Stage::FirstBytes;
  result_.phase = ProbePhase::FirstByte;
  firstBytesStart_ = Clock::now();
  // Looks at once, because the peer's greeting may have arrived already.
  return Step();
}

// Makes raw peer bytes printable inside a quoted message: quotes and backslashes are escaped, and
// bytes outside printable ASCII become hex, so 0x1B is written as \x1B.
std::string EscapedText(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    // Goes through unsigned char because a plain char may be negative; 0xE9 would otherwise widen
    // to a much longer hex number.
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

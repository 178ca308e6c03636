#include "ProbeLoop.h"

#include "ToolTexts.h"
#include "Rtl/RtlFormat.h"

namespace vantick::cli {

std::int64_t ElapsedMilliseconds(ProbeClock::duration elapsed) {
  using std::chrono::nanoseconds;
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(elapsed).count();
  // A monotonic clock never runs back; should a caller pass a negative span
  // anyway, its magnitude is what a reader expects.
  if (ns < 0) ns = -ns;
  return (ns + 500'000) / 1'000'000;
}

std::string ReplyLine(std::string_view host, std::uint16_t port, ProbeClock::duration elapsed) {
  return FormatText(texts::RSProbeReply,
                    {host, static_cast<unsigned>(port), static_cast<long long>(ElapsedMilliseconds(elapsed))});
}

std::string NoResponseLine(std::int32_t connectTimeout) {
  return FormatText(texts::RSProbeNoResponse, {connectTimeout});
}

}  // namespace vantick::cli

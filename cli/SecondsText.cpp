/*
 * Reads a count of seconds with integer arithmetic alone, so no decimal fraction is lost to
 * rounding in a double; text that is not a plain unsigned number gives nullopt.
 */
#include "SecondsText.h"

#include <algorithm>
#include <cstdint>

namespace vantick::cli {

std::optional<std::chrono::nanoseconds> ReadSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto allDigits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!allDigits(whole) || !allDigits(fraction)) return std::nullopt;
  const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  // Nine digits stay below 10^18 nanoseconds, which 64 bits hold; ten could overflow the
  // multiplication below.
  if (significant.size() > 9) return std::chrono::nanoseconds::max();
  std::int64_t ns = 0;
  for (const char c : significant) ns = ns * 10 + (c - '0');
  ns *= 1'000'000'000;
  std::int64_t scale = 100'000'000;
  // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, which makes 250,000,000 ns.
  for (std::size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10) ns += (fraction[i] - '0') * scale;
  return std::chrono::nanoseconds(ns);
}

}  // namespace vantick::cli

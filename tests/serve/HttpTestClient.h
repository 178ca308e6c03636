// A small HTTP client for the tests of the prober service. It writes the
// request bytes exactly as given (so that a test can send a malformed or
// oversized request), reads the answer until the server closes, and takes
// it apart with rules of its own, independent of the server's library.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantick::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, reset, or not within the limit)
  // Field names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
  std::chrono::steady_clock::time_point arrived;

  std::string Header(const std::string& lowerCaseName) const;
  // Status and raw text, for failure messages.
  std::string Describe() const;
};

// "GET <target> HTTP/1.1", a Host field, "Connection: close", the extra
// header lines, and the empty line.
std::string GetRequest(const std::string& target, const std::vector<std::string>& headerLines = {});

// Sends each request on a connection of its own, all at once, to
// address:port, and collects every answer within `limit`.
std::vector<HttpAnswer> ExchangeAll(const std::string& address, std::uint16_t port,
                                    const std::vector<std::string>& requests,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

HttpAnswer Exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

HttpAnswer Get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headerLines = {});

// Status line, header fields up to the empty line, then a body of exactly
// Content-Length bytes; several answers may follow each other (keep-alive).
// An answer that breaks these rules has status 0.
std::vector<HttpAnswer> ParseHttpAnswers(const std::string& raw);

// The samples of a text exposition: "name{labels}" -> value. Comment lines
// are skipped; a sample line that does not read as name, optional labels
// and a number is a test failure (std::runtime_error).
std::map<std::string, double> ParseExposition(const std::string& body);

}  // namespace vantick::testing

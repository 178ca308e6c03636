/*
 * Runs HTTP exchanges over asio sockets and turns the received text into HttpAnswer values and
 * metric samples. Get builds a request and goes through Exchange to ExchangeAll, which does the
 * network work. There each connection has one Conversation, and the handlers run on the calling
 * thread inside run_for, so its fields need no lock. Once that returns, the collected bytes go
 * through ParseHttpAnswers. ParseExposition is a separate step for callers to apply to a body.
 */
#include "HttpTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vantick::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// State of one connection. The handlers hold it by shared_ptr, so the buffers that asio only
// points into live as long as an operation uses them.
struct Conversation {
  explicit Conversation(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string request;
  std::string received;
  std::array<char, 4096> chunk{};
  std::chrono::steady_clock::time_point closed;
  bool done = false;
};

// Keeps one read pending by starting the next from its own handler. The chain ends at the first
// error, and the server's orderly close arrives as one too (end of file).
void ReadMore(const std::shared_ptr<Conversation>& exchange) {
  exchange->socket.async_read_some(asio::buffer(exchange->chunk),
                                   [exchange](boost::system::error_code error, std::size_t bytes) {
                                     exchange->received.append(exchange->chunk.data(), bytes);
                                     if (error) {
                                       exchange->closed = std::chrono::steady_clock::now();
                                       exchange->done = true;
                                       return;
                                     }
                                     ReadMore(exchange);
                                   });
}

}  // namespace

std::string HttpAnswer::Header(const std::string& lowerCaseName) const {
  const auto it = headers.find(lowerCaseName);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpAnswer::Describe() const {
  return "status " + std::to_string(status) + "\n--- raw answer ---\n" + raw;
}

std::string GetRequest(const std::string& target, const std::vector<std::string>& headerLines) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const std::string& line : headerLines) request += line + "\r\n";
  return request + "\r\n";
}

std::vector<HttpAnswer> ExchangeAll(const std::string& address, std::uint16_t port,
                                    const std::vector<std::string>& requests, std::chrono::milliseconds limit) {
  // Declared before the exchanges, so that it is destroyed after that vector; handlers still
  // pending at the limit are dropped with it.
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  std::vector<std::shared_ptr<Conversation>> exchanges;
  for (const std::string& request : requests) {
    auto exchange = std::make_shared<Conversation>(io);
    exchange->request = request;
    exchange->socket.async_connect(endpoint, [exchange](boost::system::error_code error) {
      if (error) {
        // A failed connect counts as done with nothing received: the answer keeps status 0 and a
        // default arrival time.
        exchange->done = true;
        return;
      }
      // Reading starts without waiting for the write to end, so an answer sent before the whole
      // request is out is still collected. The write's own result is ignored; what the read brings
      // decides.
      asio::async_write(exchange->socket, asio::buffer(exchange->request),
                        [exchange](boost::system::error_code, std::size_t) {});
      ReadMore(exchange);
    });
    exchanges.push_back(exchange);
  }
  // Returns early once no handler is pending; the limit covers all exchanges together, not each
  // one.
  io.run_for(limit);

  std::vector<HttpAnswer> answers;
  for (const auto& exchange : exchanges) {
    std::vector<HttpAnswer> parsed = ParseHttpAnswers(exchange->received);
    HttpAnswer answer = parsed.empty() ? HttpAnswer{} : parsed.front();
    // Replaces the first answer's own text with everything received, so a caller who sent several
    // requests on one connection can parse them all from raw.
    answer.raw = exchange->received;
    answer.arrived = exchange->closed;
    // Still open at the limit: the status is cleared even if a complete answer was parsed, while
    // headers, body and raw stay for the failure message.
    if (!exchange->done) answer.status = 0;
    answers.push_back(std::move(answer));
  }
  return answers;
}

HttpAnswer Exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  return ExchangeAll("127.0.0.1", port, {request}, limit).front();
}

HttpAnswer Get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headerLines) {
  return Exchange(port, GetRequest(target, headerLines));
}

std::vector<HttpAnswer> ParseHttpAnswers(const std::string& raw) {
  std::vector<HttpAnswer> answers;
  std::size_t at = 0;
  while (at < raw.size()) {
    HttpAnswer answer;
    const std::size_t headEnd = raw.find("\r\n\r\n", at);
    // A head without its closing empty line yields no entry, so the result may be empty.
    if (headEnd == std::string::npos) break;
    std::istringstream head(raw.substr(at, headEnd - at));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 200" has exactly 12 characters, the least that lets substr(9, 3) read the code.
    if (!line.starts_with("HTTP/1.") || line.size() < 12) break;
    answer.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      // getline splits at the line feed only, so the carriage return is still at the end.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) {
        answer.status = 0;
        break;
      }
      answer.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    const std::string length = answer.Header("content-length");
    const std::size_t bodyStart = headEnd + 4;
    // Without a Content-Length the body is all the rest, which also ends the loop.
    const std::size_t bodyLength = length.empty() ? raw.size() - bodyStart : std::stoul(length);
    if (bodyStart + bodyLength > raw.size()) answer.status = 0;
    // A body cut short is kept as far as it came, under status 0.
    answer.body = raw.substr(bodyStart, std::min(bodyLength, raw.size() - bodyStart));
    answer.raw = raw.substr(at, bodyStart + answer.body.size() - at);
    answers.push_back(answer);
    at = bodyStart + answer.body.size();
  }
  return answers;
}

std::map<std::string, double> ParseExposition(const std::string& body) {
  std::map<std::string, double> samples;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    // Splits at the last space, since label values may hold spaces themselves: a{b="c d"} 5 gives
    // the key a{b="c d"} and the value 5.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) throw std::runtime_error("not a sample line: " + line);
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    std::size_t used = 0;
    const double number = std::stod(value, &used);
    // stod stops at the first character it can't use: for "12x" it reads 2 of 3, and the line is
    // refused.
    if (used != value.size()) throw std::runtime_error("not a sample value: " + line);
    const bool nameOk = std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_';
    if (!nameOk) throw std::runtime_error("not a metric name: " + line);
    // If a name and its labels occur twice, the later value wins.
    samples[name] = number;
  }
  return samples;
}

}  // namespace vantick::testing

// The load and the peer of bench/serve-compare, with Boost.Asio alone (no
// HTTP library, so that the client costs the same against every server).
//
//   serve_load listen PORT_FILE
//       a loopback listener that accepts every connection and holds it until
//       the client closes it; writes its port to PORT_FILE and runs until
//       it is ended.
//   serve_load load PORT PATH CLIENTS SECONDS EXPECT
//       CLIENTS keep-alive connections to 127.0.0.1:PORT, each sending
//       GET PATH again and again for SECONDS, or until the first answer that
//       is not 200 with EXPECT in its body; a connection that the server
//       closes between two requests is opened again. Prints
//       "requests N errors E seconds S per_second R reconnects C".
//   serve_load sample PORT PATH COUNT METRIC...
//       COUNT requests one after the other; for each, one line with the
//       values of the METRICs in the answer.
//   serve_load fetch PORT PATH COUNT
//       COUNT requests one after the other on one connection; for each, one
//       line "bytes B seconds S", S from the request's write to the answer's
//       last byte.
//   serve_load pace PORT PATHS_FILE INTERVAL SECONDS EXPECT
//       every path of PATHS_FILE (one a line) once per INTERVAL seconds, the
//       requests spread evenly over the interval, for SECONDS: the way a
//       scraper with one job per path loads a server, whatever the server's
//       speed. Each request goes on an idle keep-alive connection, or a new
//       one when all are busy. Prints "requests N answered A errors E
//       seconds S per_second R connections C late_p50_ms L late_p99_ms M
//       late_max_ms X", the lateness being each request's write against its
//       slot.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The body's length that an answer's head announces; 0 without one.
std::size_t ContentLength(const std::string& head) {
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const std::size_t at = head.find(name);
    if (at != std::string::npos) return std::stoul(head.substr(at + 16));
  }
  return 0;
}

// ---- listen ----

void Hold(std::shared_ptr<tcp::socket> socket) {
  auto buffer = std::make_shared<std::array<char, 512>>();
  socket->async_read_some(asio::buffer(*buffer), [socket, buffer](ErrorCode error, std::size_t) {
    if (!error) Hold(socket);
  });
}

void AcceptEach(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](ErrorCode error, tcp::socket socket) {
    if (!error) Hold(std::make_shared<tcp::socket>(std::move(socket)));
    AcceptEach(acceptor);
  });
}

int Listen(const std::string& portFile) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  std::ofstream(portFile) << acceptor.local_endpoint().port() << "\n";
  AcceptEach(acceptor);
  io.run();
  return 0;
}

// ---- load ----

struct LoadState {
  std::string request;
  std::string expect;
  Clock::time_point end;
  long long requests = 0;
  long long errors = 0;
  long long reconnects = 0;
  bool stopped = false;
  std::string firstError;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, LoadState& state) : socket_(io), state_(state) {}

  void Start(const tcp::endpoint& endpoint) {
    endpoint_ = endpoint;
    socket_.async_connect(endpoint, [self = shared_from_this()](ErrorCode error) {
      if (error) return self->Fail("connect: " + error.message());
      self->Send();
    });
  }

 private:
  void Send() {
    if (state_.stopped || Clock::now() >= state_.end) {
      state_.stopped = true;
      return;
    }
    asio::async_write(socket_, asio::buffer(state_.request), [self = shared_from_this()](ErrorCode error, std::size_t) {
      if (error) return self->Fail("write: " + error.message());
      self->ReadHead();
    });
  }

  void ReadHead() {
    asio::async_read_until(socket_, buffer_, "\r\n\r\n", [self = shared_from_this()](ErrorCode error, std::size_t size) {
      // A server may close a kept-alive connection between two requests, as
      // HTTP allows; a client such as Prometheus then opens another.
      if (error == asio::error::eof && self->buffer_.size() == 0) return self->Reconnect();
      if (error) return self->Fail("read: " + error.message());
      std::string head(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + size);
      self->buffer_.consume(size);
      self->ok_ = head.compare(0, 12, "HTTP/1.1 200") == 0;
      self->ReadBody(ContentLength(head));
    });
  }

  void ReadBody(std::size_t length) {
    const std::size_t have = buffer_.size();
    asio::async_read(socket_, buffer_, asio::transfer_exactly(length > have ? length - have : 0),
                     [self = shared_from_this(), length](ErrorCode error, std::size_t) {
                       if (error) return self->Fail("read body: " + error.message());
                       std::string body(asio::buffers_begin(self->buffer_.data()),
                                        asio::buffers_begin(self->buffer_.data()) + length);
                       self->buffer_.consume(length);
                       if (!self->ok_ || body.find(self->state_.expect) == std::string::npos) {
                         return self->Fail("answer: " + body.substr(0, 200));
                       }
                       if (self->state_.stopped) return;
                       ++self->state_.requests;
                       self->Send();
                     });
  }

  void Reconnect() {
    ErrorCode ignored;
    socket_.close(ignored);
    ++state_.reconnects;
    Start(endpoint_);
  }

  void Fail(const std::string& what) {
    if (state_.stopped) return;
    ++state_.errors;
    state_.firstError = what;
    state_.stopped = true;
  }

  tcp::socket socket_;
  tcp::endpoint endpoint_;
  LoadState& state_;
  asio::streambuf buffer_;
  bool ok_ = false;
};

int Load(int port, const std::string& path, int clients, double seconds, const std::string& expect) {
  asio::io_context io{1};
  LoadState state;
  state.request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  state.expect = expect;
  const auto start = Clock::now();
  state.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  for (int i = 0; i < clients; ++i) std::make_shared<Client>(io, state)->Start(endpoint);
  // A request still unanswered a moment after the end is not waited for.
  io.run_until(state.end + std::chrono::seconds(2));
  const double took = std::chrono::duration<double>(std::min(Clock::now(), state.end) - start).count();
  std::printf("requests %lld errors %lld seconds %.3f per_second %.1f reconnects %lld\n", state.requests,
              state.errors, took, state.requests / took, state.reconnects);
  if (!state.firstError.empty()) std::fprintf(stderr, "first error: %s\n", state.firstError.c_str());
  return 0;
}

// ---- sample ----

// Writes one GET of path and reads its answer to the end; the body. Throws
// on an answer that is not 200.
std::string Get(tcp::socket& socket, asio::streambuf& buffer, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  const std::size_t size = asio::read_until(socket, buffer, "\r\n\r\n");
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
  buffer.consume(size);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("answer: " + head.substr(0, 40));
  const std::size_t length = ContentLength(head);
  if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
  std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
  buffer.consume(length);
  return body;
}

int Sample(int port, const std::string& path, int count, const std::vector<std::string>& metrics) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::streambuf buffer;
  for (int i = 0; i < count; ++i) {
    const std::string body = Get(socket, buffer, path);
    std::string line;
    for (const std::string& metric : metrics) {
      const std::size_t at = body.find("\n" + metric + " ");
      line += (line.empty() ? "" : " ") +
              (at == std::string::npos ? std::string("NaN")
                                       : body.substr(at + metric.size() + 2,
                                                     body.find('\n', at + 1) - (at + metric.size() + 2)));
    }
    std::cout << line << "\n";
  }
  return 0;
}

// ---- fetch ----

int Fetch(int port, const std::string& path, int count) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::streambuf buffer;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const std::size_t bytes = Get(socket, buffer, path).size();
    std::printf("bytes %zu seconds %.6f\n", bytes, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return 0;
}

// ---- pace ----

class PacedClient;

struct PaceState {
  std::vector<std::string> requests;
  std::string expect;
  tcp::endpoint endpoint;
  Clock::time_point start;
  Clock::time_point end;
  // Due times of the requests that wait for a connection, by index.
  std::deque<std::pair<std::size_t, Clock::time_point>> waiting;
  std::vector<std::shared_ptr<PacedClient>> idle;
  std::vector<double> latenessMs;
  long long answered = 0;
  long long errors = 0;
  long long connections = 0;
  std::size_t connecting = 0;
  std::string firstError;

  void Error(const std::string& what) {
    if (errors++ == 0) firstError = what;
  }
};

// One keep-alive connection: takes the waiting requests one at a time, and
// goes back to the idle ones when none waits.
class PacedClient : public std::enable_shared_from_this<PacedClient> {
 public:
  PacedClient(asio::io_context& io, PaceState& state) : io_(io), socket_(io), state_(state) {}

  void Connect() {
    ++state_.connections;
    ++state_.connecting;
    socket_.async_connect(state_.endpoint, [self = shared_from_this()](ErrorCode error) {
      --self->state_.connecting;
      if (error) return self->state_.Error("connect: " + error.message());
      self->TakeNext();
    });
  }

  void TakeNext() {
    if (state_.waiting.empty()) {
      state_.idle.push_back(shared_from_this());
      return;
    }
    current_ = state_.waiting.front();
    state_.waiting.pop_front();
    state_.latenessMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - current_.second).count());
    asio::async_write(socket_, asio::buffer(state_.requests[current_.first]),
                      [self = shared_from_this()](ErrorCode error, std::size_t) {
                        if (error) return self->Fail("write: " + error.message());
                        self->ReadHead();
                      });
  }

 private:
  void ReadHead() {
    asio::async_read_until(socket_, buffer_, "\r\n\r\n", [self = shared_from_this()](ErrorCode error, std::size_t size) {
      if (error) return self->Fail("read: " + error.message(), error);
      std::string head(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + size);
      self->buffer_.consume(size);
      const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
      const std::size_t length = ContentLength(head);
      const std::size_t have = self->buffer_.size();
      asio::async_read(self->socket_, self->buffer_, asio::transfer_exactly(length > have ? length - have : 0),
                       [self, ok, length](ErrorCode bodyError, std::size_t) {
                         if (bodyError) return self->Fail("read body: " + bodyError.message());
                         std::string body(asio::buffers_begin(self->buffer_.data()),
                                          asio::buffers_begin(self->buffer_.data()) + length);
                         self->buffer_.consume(length);
                         self->retried_ = false;
                         if (ok && body.find(self->state_.expect) != std::string::npos) {
                           ++self->state_.answered;
                         } else {
                           self->state_.Error("answer: " + body.substr(0, 200));
                         }
                         self->TakeNext();
                       });
    });
  }

  // A server may close a kept-alive connection between two requests, as
  // HTTP allows: the request then goes again on a new connection, as a
  // scraper would send it. Any other failure loses the request.
  void Fail(const std::string& what, ErrorCode error = {}) {
    const bool closedBetween = error == asio::error::eof && buffer_.size() == 0 && !retried_;
    if (closedBetween) {
      state_.waiting.push_front(current_);
      state_.latenessMs.pop_back();
    } else {
      state_.Error(what);
    }
    ErrorCode ignored;
    socket_.close(ignored);
    if (!state_.waiting.empty()) {
      auto next = std::make_shared<PacedClient>(io_, state_);
      next->retried_ = closedBetween;
      next->Connect();
    }
  }

  asio::io_context& io_;
  tcp::socket socket_;
  PaceState& state_;
  asio::streambuf buffer_;
  std::pair<std::size_t, Clock::time_point> current_;
  // Whether this connection replaces one that the server closed under a
  // request, so that a server that closes every connection is not retried
  // forever.
  bool retried_ = false;
};

int Pace(int port, const std::string& pathsFile, double interval, double seconds, const std::string& expect) {
  // Before the state, whose idle connections' sockets it must outlive.
  asio::io_context io{1};
  PaceState state;
  std::ifstream paths(pathsFile);
  for (std::string path; std::getline(paths, path);) {
    if (!path.empty()) state.requests.push_back("GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
  }
  if (state.requests.empty()) throw std::runtime_error("no paths in " + pathsFile);
  state.expect = expect;
  state.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  const auto spacing = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(interval / static_cast<double>(state.requests.size())));
  state.start = Clock::now();
  state.end = state.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  asio::steady_timer timer(io);
  std::size_t next = 0;
  // Request k is due at start + k * spacing, whatever became of the earlier
  // ones, so that a slow server meets the load it would meet from a scraper.
  std::function<void()> dispatch = [&]() {
    const auto now = Clock::now();
    for (;; ++next) {
      const auto due = state.start + static_cast<long long>(next) * spacing;
      if (due >= state.end) return;
      if (due > now) break;
      state.waiting.emplace_back(next % state.requests.size(), due);
    }
    while (!state.waiting.empty() && !state.idle.empty()) {
      auto client = std::move(state.idle.back());
      state.idle.pop_back();
      client->TakeNext();
    }
    // A connection for each request that none can take, beside those that
    // are still being opened.
    for (std::size_t i = state.connecting; i < state.waiting.size(); ++i) {
      std::make_shared<PacedClient>(io, state)->Connect();
    }
    timer.expires_at(state.start + static_cast<long long>(next) * spacing);
    timer.async_wait([&](ErrorCode error) {
      if (!error) dispatch();
    });
  };
  dispatch();
  // Answers still on their way a moment after the end are not waited for.
  io.run_until(state.end + std::chrono::seconds(2));
  const double took = std::chrono::duration<double>(std::min(Clock::now(), state.end) - state.start).count();
  std::vector<double>& late = state.latenessMs;
  std::sort(late.begin(), late.end());
  const auto at = [&late](double share) {
    return late.empty() ? 0.0 : late[std::min(late.size() - 1, static_cast<std::size_t>(share * (late.size() - 1) + 0.5))];
  };
  std::printf("requests %zu answered %lld errors %lld seconds %.3f per_second %.1f connections %lld "
              "late_p50_ms %.3f late_p99_ms %.3f late_max_ms %.3f\n",
              late.size(), state.answered, state.errors, took, state.answered / took, state.connections, at(0.5),
              at(0.99), late.empty() ? 0.0 : late.back());
  if (!state.firstError.empty()) std::fprintf(stderr, "first error: %s\n", state.firstError.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "listen") return Listen(args[1]);
    if (args.size() == 6 && args[0] == "load") {
      return Load(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stod(args[4]), args[5]);
    }
    if (args.size() >= 5 && args[0] == "sample") {
      return Sample(std::stoi(args[1]), args[2], std::stoi(args[3]), {args.begin() + 4, args.end()});
    }
    if (args.size() == 4 && args[0] == "fetch") return Fetch(std::stoi(args[1]), args[2], std::stoi(args[3]));
    if (args.size() == 6 && args[0] == "pace") {
      return Pace(std::stoi(args[1]), args[2], std::stod(args[3]), std::stod(args[4]), args[5]);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "serve_load: %s\n", failure.what());
    return 1;
  }
  std::fprintf(stderr, "usage: serve_load listen PORT_FILE | load PORT PATH CLIENTS SECONDS EXPECT | "
                       "sample PORT PATH COUNT METRIC... | fetch PORT PATH COUNT | "
                       "pace PORT PATHS_FILE INTERVAL SECONDS EXPECT\n");
  return 2;
}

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
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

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
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const std::size_t at = head.find(name);
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
      }
      self->ReadBody(length);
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

int Sample(int port, const std::string& path, int count, const std::vector<std::string>& metrics) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::streambuf buffer;
  for (int i = 0; i < count; ++i) {
    asio::write(socket, asio::buffer(request));
    const std::size_t size = asio::read_until(socket, buffer, "\r\n\r\n");
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
    buffer.consume(size);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const std::size_t at = head.find(name);
      if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    }
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
    const std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    buffer.consume(length);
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
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "serve_load: %s\n", failure.what());
    return 1;
  }
  std::fprintf(stderr, "usage: serve_load listen PORT_FILE | load PORT PATH CLIENTS SECONDS EXPECT | "
                       "sample PORT PATH COUNT METRIC...\n");
  return 2;
}

// The Boost.Beast candidate: one thread, asynchronous sessions, as in serve/.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>

#include "HttpLibraryServers.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::string kAnswer = vantick::bench::ProbeLikeAnswer();

// Each pending operation's handler holds a shared_ptr to the session, so the session lives exactly
// as long as a read or write is outstanding.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}
  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

 private:
  void OnRead(beast::error_code error, std::size_t) {
    if (error) return;
    // Starts from an empty message, or a 404 after a /probe answer would still carry that answer's
    // body.
    response_ = {};
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    response_.set(http::field::content_type, "text/plain; version=0.0.4");
    if (request_.target().starts_with("/probe")) {
      response_.result(http::status::ok);
      response_.body() = kAnswer;
    } else {
      response_.result(http::status::not_found);
    }
    // Must follow the body: it derives Content-Length from it, 0 for the 404.
    response_.prepare_payload();
    http::async_write(stream_, response_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }
  void OnWrite(beast::error_code error, std::size_t) {
    // Reading again only after the write keeps one operation at a time on the shared members;
    // otherwise the last reference goes and the socket closes.
    if (!error && response_.keep_alive()) Read();
  }

  beast::tcp_stream stream_;
  // Kept across requests, since a read may take in bytes of the next one.
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code error, tcp::socket socket) {
    if (!error) std::make_shared<Session>(std::move(socket))->Read();
    // Rearmed after an error too, so io.run() does not run out of work.
    Accept(acceptor);
  });
}

}  // namespace

int main(int, char** argv) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  vantick::bench::WritePort(argv[1], acceptor.local_endpoint().port());
  Accept(acceptor);
  io.run();
}

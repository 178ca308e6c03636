// The HTTP side, on Boost.Beast over Boost.Asio: a single-threaded I/O
// context accepts and serves every connection; probes are handed to the
// target prober (a lookup thread for a name, then the engine's one thread
// for the connect) and their results posted back to the I/O thread.
#include "ProbeServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "IdResourceStrings.h"
#include "LibraryUse.h"
#include "ListeningSocket.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"
#include "TargetProbe.h"
#include "TargetProber.h"

namespace vantick::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = beast::error_code;

namespace {

constexpr std::string_view kServerName = "vantick/" VANTICK_VERSION;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// After an answer that closes the connection, what the client still sends
// is read and dropped for at most this long (and this much), so that the
// close does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 65536;
// A failed accept (no descriptor left) is tried again after this pause
// instead of at once.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// The most that one read asks for; the request head's limit is checked
// after each read.
constexpr std::size_t kReadChunk = 4096;

std::string DescribeEndpoint(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  const asio::ip::address address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

// A request text for the log: bytes outside 32..126, the backslash and the
// double quote written as \xHH.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127 && c != '\\' && c != '"') {
      out.push_back(c);
    } else {
      out += FormatText("\\x%02X", {static_cast<unsigned>(byte)});
    }
  }
  return out;
}

std::string Milliseconds(Clock::duration span) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return FormatText("%d.%03d ms", {static_cast<long long>(us / 1000), static_cast<long long>(us % 1000)});
}

std::string HomePage(const ListenAddress& bound) {
  const std::string sample = "/probe?target=" + bound.Describe();
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head><meta charset=\"utf-8\"><title>vantick prober</title></head>\n"
         "<body>\n"
         "<h1>vantick prober</h1>\n"
         "<p>Each request to /probe opens one TCP connection to its target and answers with the outcome in "
         "Prometheus's text format.</p>\n"
         "<ul>\n"
         "<li><a href=\"" + sample + "\">/probe?target=HOST:PORT</a>: probes HOST:PORT ([IPV6]:PORT for an IPv6 "
         "address); optional timeout=MS (1 to 60000) and family=4|6. The link probes this server's own port.</li>\n"
         "<li><a href=\"/metrics\">/metrics</a>: the prober's own counters and the process metrics.</li>\n"
         "</ul>\n"
         "</body>\n"
         "</html>\n";
}

// The parts of a request that the server reads. Every other header field is
// passed over without being kept, so that a head costs no memory beyond its
// bytes in the read buffer (the library's own request keeps each field in an
// allocation of its own: over a hundred kilobytes for 8 KiB of empty ones).
// A body is refused as the library's empty body refuses it.
class RequestHead final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string methodText;
  std::string target;
  unsigned version = 11;
  // The first X-Prometheus-Scrape-Timeout-Seconds field.
  std::optional<std::string> scrapeTimeout;

 private:
  void on_request_impl(http::verb verb, std::string_view methodString, std::string_view targetText, int versionNumber,
                       ErrorCode&) override {
    method = verb;
    methodText = std::string(methodString);
    target = std::string(targetText);
    version = static_cast<unsigned>(versionNumber);
  }
  void on_response_impl(int, std::string_view, int, ErrorCode&) override {}
  void on_field_impl(http::field, std::string_view name, std::string_view value, ErrorCode&) override {
    if (!scrapeTimeout && beast::iequals(name, "X-Prometheus-Scrape-Timeout-Seconds")) {
      scrapeTimeout = std::string(value);
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(std::string_view, ErrorCode& error) override {
    error = http::error::unexpected_body;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view, ErrorCode& error) override {
    error = http::error::unexpected_body;
    return 0;
  }
  void on_finish_impl(ErrorCode&) override {}
};

}  // namespace

class Session;

class ProbeServer::Impl {
 public:
  explicit Impl(Options givenOptions);

  void Accept();
  // Runs on the I/O thread.
  void StopAccepting();
  // At the limit of connections: closes an idle one when another waits.
  void MakeRoomForWaiting();
  // A connection closed: one that waits in the listening queue may come in.
  void ConnectionEnded();
  void Log(std::string line);
  void RecordFailure(std::exception_ptr given);
  // On the I/O thread.
  std::string MetricsExposition();

  Options options;
  // The probes use the shared stack; holding a use for the server's life
  // keeps it from being built and torn down for every probe.
  SharedStackUse stackUse;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  ListenAddress bound;
  ServerCounters counters;
  TargetProber prober;
  // With --targets; probes through `prober`, so it goes first.
  std::unique_ptr<ContinuousProber> continuous;
  std::unique_ptr<RequestLogWriter> log;
  std::thread ioThread;
  // I/O thread only.
  std::unordered_set<Session*> sessions;
  int openConnections = 0;
  // Accepting waits for a connection to close.
  bool acceptPaused = false;
  // Requests whose probe has not been answered yet.
  int probesAwaitingAnswer = 0;
  // The size of the last answer to /metrics, room for the next.
  std::size_t lastMetricsSize = 0;
  bool stopping = false;

  std::once_flag shutdownOnce;
  mutable std::mutex failureMutex;
  std::exception_ptr failure;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ProbeServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), deadline_(server.io) {
    ErrorCode error;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    peer_ = error ? std::string("-") : DescribeEndpoint(peer);
    ++server_.openConnections;
    server_.counters.ConnectionOpened();
  }
  ~Session() {
    server_.sessions.erase(this);
    EndConnection();
  }

  void Start() {
    server_.sessions.insert(this);
    Read();
  }

  // The server stops: a connection waiting for a request closes now; one
  // with a probe or an answer under way closes after its answer.
  void StopWhenIdle() {
    if (state_ == State::Reading || state_ == State::Lingering) stream_.cancel();
  }

  // Waits for a request of which nothing has come yet, or is lingering
  // after its last answer: it can close without losing anything.
  bool Idle() const {
    return (state_ == State::Reading && !parser_->got_some() && buffer_.size() == 0) || state_ == State::Lingering;
  }

  // Closes an idle connection to make room for one that waits.
  void GiveWay() {
    if (Idle()) stream_.cancel();
  }

 private:
  enum class State { Reading, Probing, Writing, Lingering, Closed };

  void Read() {
    state_ = State::Reading;
    parser_.emplace();
    // Limits each look for a line end; the whole head is counted below,
    // because the parser forgets the lines it has taken.
    parser_->header_limit(static_cast<std::uint32_t>(kMaximumHeaderBytes));
    headBytes_ = 0;
    // An idle connection keeps no buffer of a large request it once had.
    if (buffer_.size() == 0 && buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
    // One limit for the whole request, however many reads it takes.
    stream_.expires_after(kRequestReadLimit);
    ParseBuffered();
  }

  // Hands what has come to the parser, counting every byte of the request
  // line and header fields against kMaximumHeaderBytes (empty-valued fields
  // and the line ends too), and reads more while the request is incomplete.
  void ParseBuffered() {
    while (buffer_.size() != 0) {
      ErrorCode error;
      const bool inHead = !parser_->is_header_done();
      const std::size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      if (inHead) headBytes_ += used;
      if (headBytes_ > kMaximumHeaderBytes) {
        OnRead(http::error::header_limit);
        return;
      }
      if (error == http::error::need_more) break;
      if (error) {
        OnRead(error);
        return;
      }
      if (parser_->is_done()) {
        OnRead({});
        return;
      }
    }
    // What waits in the buffer belongs to the head while it is incomplete.
    if (!parser_->is_header_done() && headBytes_ + buffer_.size() > kMaximumHeaderBytes) {
      OnRead(http::error::header_limit);
      return;
    }
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      OnRead(http::error::buffer_overflow);
      return;
    }
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            beast::bind_front_handler(&Session::OnReadSome, shared_from_this()));
  }

  void OnReadSome(ErrorCode error, std::size_t bytes) {
    buffer_.commit(bytes);
    if (error == asio::error::eof) {
      OnRead(parser_->got_some() ? http::error::partial_message : http::error::end_of_stream);
    } else if (error) {
      OnRead(error);
    } else {
      ParseBuffered();
    }
  }

  void OnRead(ErrorCode error) {
    requestStart_ = Clock::now();
    method_ = "-";
    target_ = "-";
    version_ = 11;
    keepAlive_ = false;
    headRequest_ = false;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      Reject(http::status::request_header_fields_too_large, Rejection::TooLarge, texts::HeaderTooLarge);
    } else if (error == http::error::unexpected_body || error == http::error::body_limit) {
      Reject(http::status::payload_too_large, Rejection::TooLarge, texts::BodyNotAccepted);
    } else if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message) {
      Reject(http::status::bad_request, Rejection::BadRequest, texts::MalformedRequest);
    } else if (error) {
      // The client closed, went silent for too long, or the server stops.
      Close();
    } else {
      Handle(*parser_);
    }
  }

  void Handle(const RequestHead& request) {
    stream_.expires_never();
    method_ = request.methodText;
    headRequest_ = request.method == http::verb::head;
    target_ = request.target;
    version_ = request.version;
    keepAlive_ = request.keep_alive();
    if (request.method != http::verb::get) {
      response_.set(http::field::allow, "GET");
      Reject(http::status::method_not_allowed, Rejection::MethodNotAllowed, texts::MethodNotAllowed);
      return;
    }
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (path == "/probe") {
      std::optional<std::string_view> scrapeTimeout;
      if (request.scrapeTimeout) scrapeTimeout = *request.scrapeTimeout;
      HandleProbe(query, scrapeTimeout);
    } else if (path == "/metrics") {
      Answer(http::status::ok, kExpositionContentType,
             server_.MetricsExposition());
    } else if (path == "/") {
      Answer(http::status::ok, kHtml, HomePage(server_.bound));
    } else {
      Reject(http::status::not_found, Rejection::NotFound, texts::NotFound);
    }
  }

  void HandleProbe(std::string_view queryText, std::optional<std::string_view> scrapeTimeout) {
    Parsed<ProbeQuery> query = ParseProbeQuery(queryText);
    if (const auto* refusal = std::get_if<Refusal>(&query)) {
      Reject(http::status::bad_request, Rejection::BadRequest, refusal->reason);
      return;
    }
    probe_ = std::get<ProbeQuery>(std::move(query));
    if (const std::optional<Refusal> refusal = SourceRefusal(FromSource(probe_, server_.options.local),
                                                             server_.options.local)) {
      Reject(http::status::bad_request, Rejection::BadRequest, refusal->reason);
      return;
    }
    Parsed<std::chrono::milliseconds> limit = ProbeLimit(probe_.timeout, scrapeTimeout);
    if (const auto* refusal = std::get_if<Refusal>(&limit)) {
      Reject(http::status::bad_request, Rejection::BadRequest, refusal->reason);
      return;
    }
    if (server_.stopping) {
      Reject(http::status::service_unavailable, Rejection::Stopping, texts::ShuttingDown);
      return;
    }
    const std::chrono::milliseconds probeLimit = std::get<std::chrono::milliseconds>(limit);
    const std::string busy = FormatText(texts::Busy, {server_.options.maxInFlight});
    if (server_.probesAwaitingAnswer >= server_.options.maxInFlight) {
      Reject(http::status::service_unavailable, Rejection::Busy, busy);
      return;
    }
    // Each probe knows the request it answers: a result that comes after
    // its request was answered finds another serial, or none, and is
    // dropped instead of answering a later request on this connection.
    const std::uint64_t serial = ++probeSerial_;

    // The prober's threads hold this callback, and may drop it after the
    // I/O thread is done with the session: a strong reference here could
    // end the session on their thread. The deadline keeps the session while
    // it waits; the result finds it, or finds it gone, on the I/O thread.
    auto done = [session = weak_from_this(), serial, &server = server_](TargetProbeResult result) {
      asio::post(server.io, [session, result = std::move(result), serial, &server]() mutable {
        if (const std::shared_ptr<Session> self = session.lock()) {
          self->OnProbeDone(serial, std::move(result));
        } else {
          server.counters.CountLateResult();
        }
      });
    };
    bool taken = false;
    std::string refusal = busy;
    try {
      taken = server_.prober.TryProbe(probe_, probeLimit, std::move(done));
    } catch (const Exception& failure) {
      refusal = failure.Message();
    }
    if (!taken) {
      Reject(http::status::service_unavailable, Rejection::Busy, refusal);
      return;
    }
    state_ = State::Probing;
    awaiting_ = serial;
    ++server_.probesAwaitingAnswer;
    deadline_.expires_after(probeLimit + kAnswerGrace);
    deadline_.async_wait(
        [self = shared_from_this(), serial](ErrorCode error) { self->OnDeadline(serial, error); });
  }

  void OnDeadline(std::uint64_t serial, ErrorCode error) {
    if (error || awaiting_ != serial) return;
    // The probe is still looking up its name; its answer is a time-out now,
    // and its place is free for another request.
    AnswerProbe(TimedOutReport(probe_.family, Clock::now() - requestStart_));
  }

  void OnProbeDone(std::uint64_t serial, TargetProbeResult result) {
    if (awaiting_ != serial) {
      server_.counters.CountLateResult();
      return;
    }
    deadline_.cancel();
    if (const auto* forbidden = std::get_if<ForbiddenAddress>(&result)) {
      ProbeAnswered();
      Reject(http::status::forbidden, Rejection::Forbidden, FormatText(texts::ForbiddenTarget, {forbidden->address}));
      return;
    }
    AnswerProbe(std::get<ProbeReport>(result));
  }

  void ProbeAnswered() {
    awaiting_.reset();
    --server_.probesAwaitingAnswer;
  }

  void AnswerProbe(const ProbeReport& report) {
    ProbeAnswered();
    server_.counters.CountProbe(report.outcome);
    Answer(http::status::ok, kExpositionContentType, ProbeExposition(report));
  }

  void Reject(http::status status, Rejection rejection, std::string_view reason) {
    server_.counters.CountRejection(rejection);
    Answer(status, kPlainText, std::string(reason) + "\n");
  }

  void Answer(http::status status, std::string_view contentType, std::string body) {
    response_.result(status);
    response_.version(version_);
    response_.set(http::field::server, kServerName);
    response_.set(http::field::content_type, contentType);
    response_.body() = std::move(body);
    // A rejected request may have left unread bytes behind, and a stopping
    // server takes no further request.
    const bool keepAlive = keepAlive_ && !server_.stopping && status != http::status::request_header_fields_too_large &&
                           status != http::status::payload_too_large && status != http::status::bad_request;
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    // The answer to HEAD says how long the body would be, and has none.
    if (headRequest_) response_.body().clear();
    if (server_.log) {
      server_.Log(FormatText(texts::RequestLogLine, {peer_, Printable(method_), Printable(target_),
                                                    static_cast<int>(status), Milliseconds(Clock::now() - requestStart_)}));
    }
    state_ = State::Writing;
    stream_.expires_after(kRequestReadLimit);
    http::async_write(stream_, response_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(ErrorCode error, std::size_t) {
    const bool keepAlive = response_.keep_alive();
    response_ = {};
    if (error) {
      Close();
    } else if (keepAlive && !server_.stopping) {
      Read();
    } else {
      Linger();
    }
  }

  // Ends the sending side and reads what the client still sends until it
  // closes, kLingerBytes have come, or kLingerLimit has passed.
  void Linger() {
    state_ = State::Lingering;
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerLimit);
    lingered_ = 0;
    LingerRead();
  }

  void LingerRead() {
    stream_.async_read_some(asio::buffer(scratch_),
                            beast::bind_front_handler(&Session::OnLingerRead, shared_from_this()));
  }

  void OnLingerRead(ErrorCode error, std::size_t bytes) {
    lingered_ += bytes;
    if (error || lingered_ >= kLingerBytes || server_.stopping) {
      Close();
      return;
    }
    LingerRead();
  }

  void Close() {
    state_ = State::Closed;
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    EndConnection();
  }

  // Once per connection, when it closes or its session ends.
  void EndConnection() {
    if (connectionEnded_) return;
    connectionEnded_ = true;
    server_.ConnectionEnded();
  }

  ProbeServer::Impl& server_;
  beast::tcp_stream stream_;
  // Room for a whole request of the largest size and the start of the next,
  // so that the parser's own limit is the one that speaks.
  beast::flat_buffer buffer_{2 * kMaximumHeaderBytes};
  std::optional<RequestHead> parser_;
  http::response<http::string_body> response_;
  asio::steady_timer deadline_;
  std::array<char, 4096> scratch_{};
  std::size_t lingered_ = 0;
  // The request head's bytes that the parser has taken so far.
  std::size_t headBytes_ = 0;
  bool connectionEnded_ = false;
  State state_ = State::Reading;
  std::string peer_;
  // The request being answered.
  Clock::time_point requestStart_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  ProbeQuery probe_;
  std::uint64_t probeSerial_ = 0;
  // The serial of the probe whose answer the request waits for.
  std::optional<std::uint64_t> awaiting_;
};

ProbeServer::Impl::Impl(Options givenOptions)
    // Room for a lookup per request in flight and as many again for lookups
    // that hang after their requests were answered as time-outs.
    : options(std::move(givenOptions)), prober(options.allow, 2 * options.maxInFlight, options.lookupThreadIdle, options.local,
             options.tlsTrust) {
  ErrorCode error;
  const asio::ip::address address = asio::ip::make_address(options.listen.address, error);
  const std::string where = options.listen.Describe();
  if (error) RaiseCannotListen(where, error.message());
  const tcp::endpoint endpoint(address, options.listen.port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) PrepareListeningSocket(acceptor, error);
  if (!error) acceptor.bind(endpoint, error);
  if (error == asio::error::address_in_use) RaiseAddressInUse();
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) RaiseCannotListen(where, error.message());
  const tcp::endpoint local = acceptor.local_endpoint(error);
  bound = options.listen;
  if (!error) bound.port = local.port();
  if (options.watch) continuous = std::make_unique<ContinuousProber>(prober, *options.watch);
}

void ProbeServer::Impl::Accept() {
  acceptor.async_accept([this](ErrorCode error, tcp::socket socket) {
    if (stopping) return;
    if (!error) {
      std::make_shared<Session>(*this, std::move(socket))->Start();
      // At the limit the next connections wait in the listening queue, where
      // they cost no memory of the process, until one closes.
      if (openConnections >= options.maxConnections) {
        acceptPaused = true;
        MakeRoomForWaiting();
        return;
      }
      Accept();
      return;
    }
    if (error == asio::error::operation_aborted) return;
    // Out of descriptors or buffers: the pending connection waits in the
    // queue; trying again at once would spin.
    acceptRetry.expires_after(kAcceptRetryPause);
    acceptRetry.async_wait([this](ErrorCode waitError) {
      if (!waitError && !stopping) Accept();
    });
  });
}

void ProbeServer::Impl::StopAccepting() {
  if (stopping) return;
  stopping = true;
  ErrorCode ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  // A session may leave the set while it is told to stop.
  const std::vector<Session*> open(sessions.begin(), sessions.end());
  for (Session* session : open) {
    if (sessions.count(session) != 0) session->StopWhenIdle();
  }
}

void ProbeServer::Impl::MakeRoomForWaiting() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](ErrorCode error) {
    if (error || stopping || !acceptPaused) return;
    // A connection waits in the queue. A kept-alive connection between two
    // requests gives way to it (a client opens another when it needs one);
    // without such, it waits until a connection closes.
    for (Session* session : sessions) {
      if (session->Idle()) {
        session->GiveWay();
        return;
      }
    }
    acceptRetry.expires_after(kAcceptRetryPause);
    acceptRetry.async_wait([this](ErrorCode waitError) {
      if (!waitError && !stopping && acceptPaused) MakeRoomForWaiting();
    });
  });
}

void ProbeServer::Impl::ConnectionEnded() {
  --openConnections;
  counters.ConnectionClosed();
  if (acceptPaused && !stopping && openConnections < options.maxConnections) {
    acceptPaused = false;
    Accept();
  }
}

void ProbeServer::Impl::Log(std::string line) {
  if (!log->Write(std::move(line))) counters.CountLogLineDropped();
}

std::string ProbeServer::Impl::MetricsExposition() {
  std::optional<WatchSnapshot> watch;
  if (continuous) watch = continuous->Snapshot();
  std::string text = ServerExposition(counters, prober.InFlight(), ReadProcessFigures(), watch ? &*watch : nullptr,
                                      lastMetricsSize + lastMetricsSize / 16);
  lastMetricsSize = text.size();
  return text;
}

void ProbeServer::Impl::RecordFailure(std::exception_ptr given) {
  {
    std::lock_guard lock(failureMutex);
    if (!failure) failure = std::move(given);
  }
  asio::post(io, [this] { StopAccepting(); });
}

ProbeServer::ProbeServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ProbeServer::~ProbeServer() { Shutdown(); }

ListenAddress ProbeServer::Bound() const { return impl_->bound; }

void ProbeServer::Start() {
  Impl& server = *impl_;
  if (server.options.requestLog) {
    server.log = std::make_unique<RequestLogWriter>(server.options.requestLog, server.options.requestLogQueueLines,
                                                    [&server](std::exception_ptr failure) {
                                                      server.RecordFailure(std::move(failure));
                                                    });
  }
  server.prober.Start();
  server.Accept();
  try {
    server.ioThread = std::thread([&server] { server.io.run(); });
  } catch (const std::system_error& failure) {
    throw EThread::CreateFormatted(vantick::texts::RSThreadCreateError, {failure.code().message()});
  }
}

void ProbeServer::Shutdown() {
  std::call_once(impl_->shutdownOnce, [this] {
    Impl& server = *impl_;
    asio::post(server.io, [&server] { server.StopAccepting(); });
    // The continuous prober starts nothing more, and its probes end; then
    // the probes in flight end within their limits and post their answers,
    // which the I/O thread writes; then it runs out of work.
    if (server.continuous) server.continuous->Stop();
    server.prober.Stop();
    if (server.ioThread.joinable()) {
      server.ioThread.join();
    }
    // Whatever was posted after the I/O thread ran out of work (the result
    // of a probe answered already by its deadline) runs here, so that every
    // session ends on a thread that runs the context.
    server.io.restart();
    server.io.run();
    // The answers of the last probes are logged too.
    if (server.log) server.log->Finish();
  });
}

void ProbeServer::SetTargets(std::vector<WatchedTarget> targets) { impl_->continuous->SetTargets(std::move(targets)); }

void ProbeServer::RecordReload(ReloadOutcome outcome, std::chrono::system_clock::time_point when) {
  impl_->continuous->RecordReload(outcome, when);
}

std::exception_ptr ProbeServer::Failure() const {
  std::lock_guard lock(impl_->failureMutex);
  return impl_->failure;
}

const ServerCounters& ProbeServer::Counters() const { return impl_->counters; }

int ProbeServer::ProbesInFlight() const { return impl_->prober.InFlight(); }

int ProbeServer::LookupThreads() const { return impl_->prober.LookupThreads(); }

}  // namespace vantick::serve

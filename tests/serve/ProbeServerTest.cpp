// The prober service over HTTP on loopback, as Prometheus uses it: each
// endpoint, each error answer, the probe metrics against every kind of
// peer, the allowed targets, and a stop while probes are in flight.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "LoopbackPeers.h"
#include "ServeTestSupport.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"

namespace {

using namespace vantick::testing;
using namespace vantick::serve;
using namespace std::chrono_literals;

std::string Target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listener on [::1]; empty when this machine has no IPv6 loopback.
class IPv6Listener {
 public:
  // Nothing here throws on a machine without IPv6: each socket call that may fail takes the error
  // code, and a failed step skips those after it, so port_ stays 0. Binding to port 0 lets the
  // system choose a free one, which is read back only once the socket listens. No accept is ever
  // called, because the system completes connections from the listen queue by itself, which is
  // enough for a probe to connect.
  IPv6Listener() {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("::1"), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(16, error);
    if (!error) port_ = acceptor_.local_endpoint().port();
  }
  std::uint16_t Port() const { return port_; }

 private:
  // Must stay declared before acceptor_, which is built from it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  // 0 means that there is no listener; a bound socket never reports port 0.
  std::uint16_t port_ = 0;
};

// The outcome, the success flag and the error code have to agree for one and the same peer:
// success is 1 for "reply" alone, and the code is nonzero for "timeout" and "error" but 0 for
// "no_response". A sample missing from the answer makes at() throw, which fails the test as well.
TEST(ProbeEndpoint, MetricsForEachKindOfPeer) {
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;

  {
    SCOPED_TRACE("a listener");
    LoopbackPeer listener(PeerBehaviour::Silent);
    const auto samples = ProbeMetrics(port, "target=" + Target(listener.Port()));
    EXPECT_EQ(samples.at("probe_success"), 1);
    EXPECT_EQ(OutcomeOf(samples), "reply");
    EXPECT_EQ(samples.at("probe_socket_error_code"), 0);
    EXPECT_EQ(samples.at("probe_ip_protocol"), 4);
    EXPECT_GT(samples.at("probe_tcp_connect_duration_seconds"), 0);
    // The connect and the lookup are parts of the whole probe, so neither may take longer than it.
    EXPECT_LE(samples.at("probe_tcp_connect_duration_seconds"), samples.at("probe_duration_seconds"));
    EXPECT_LE(samples.at("probe_dns_lookup_time_seconds"), samples.at("probe_duration_seconds"));
    // The peer may get to the connection only after the probe has been answered, hence a wait
    // instead of a plain look at a count.
    EXPECT_TRUE(listener.WaitHandled(1, 5000ms));
  }
  {
    SCOPED_TRACE("a refused port");
    RefusedPort refused;
    const auto samples = ProbeMetrics(port, "target=" + Target(refused.Port()));
    EXPECT_EQ(samples.at("probe_success"), 0);
    EXPECT_EQ(OutcomeOf(samples), "error");
    // 10061 is the Winsock number for a refused connection; 10060 (timed out) and 10054 (reset)
    // below come from the same numbering.
    EXPECT_EQ(samples.at("probe_socket_error_code"), 10061);
  }
  {
    SCOPED_TRACE("a peer that never answers, with timeout=300");
    LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
    // The timeout parameter is in milliseconds while the metrics are in seconds: 300 here is
    // compared with 0.29 and 1.5 below.
    const auto samples = ProbeMetrics(port, "target=" + Target(silentQueue.Port()) + "&timeout=300");
    EXPECT_EQ(samples.at("probe_success"), 0);
    EXPECT_EQ(OutcomeOf(samples), "timeout");
    EXPECT_EQ(samples.at("probe_socket_error_code"), 10060);
    // Loose bounds: the limit is kept, and not by a wide margin.
    EXPECT_GE(samples.at("probe_duration_seconds"), 0.29);
    EXPECT_LT(samples.at("probe_duration_seconds"), 1.5);
  }
  {
    SCOPED_TRACE("a peer that resets");
    LoopbackPeer resetting(PeerBehaviour::Reset);
    const auto samples = ProbeMetrics(port, "target=" + Target(resetting.Port()));
    // The reset races the connected check, as for the tool's probe line: it
    // lands before ("Not response"), after (a reply), or, rarely, before
    // the connect has returned (10054).
    const std::string outcome = OutcomeOf(samples);
    EXPECT_TRUE(outcome == "no_response" || outcome == "reply" || outcome == "error") << outcome;
    // Whichever way the race went, the two other samples must match the outcome that was reported,
    // so they are derived from it instead of being fixed.
    EXPECT_EQ(samples.at("probe_success"), outcome == "reply" ? 1 : 0);
    EXPECT_EQ(samples.at("probe_socket_error_code"), outcome == "error" ? 10054 : 0);
  }
  {
    SCOPED_TRACE("a peer that closes at once");
    LoopbackPeer closing(PeerBehaviour::CloseAtOnce);
    const auto samples = ProbeMetrics(port, "target=" + Target(closing.Port()));
    const std::string outcome = OutcomeOf(samples);
    // An orderly close leaves two possible outcomes. Unlike with the reset above, "error" is not
    // accepted, so the error code has to be 0 whichever of them comes.
    EXPECT_TRUE(outcome == "no_response" || outcome == "reply") << outcome;
    EXPECT_EQ(samples.at("probe_success"), outcome == "reply" ? 1 : 0);
    EXPECT_EQ(samples.at("probe_socket_error_code"), 0);
  }
}

TEST(ProbeEndpoint, IPv6TargetsAndFamilySix) {
  IPv6Listener listener;
  // Without an IPv6 loopback the test is skipped rather than failed, and before a server is
  // started.
  if (listener.Port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;
  const std::string portText = std::to_string(listener.Port());
  // Three spellings of one target: brackets and colons as they are, the same percent-encoded (%5B
  // is "[", %3A is ":", %5D is "]"), and with the family given outright. All three have to reach
  // the listener over IPv6.
  for (const std::string& query : {"target=[::1]:" + portText, "target=%5B%3A%3A1%5D%3A" + portText,
                                  "target=[::1]:" + portText + "&family=6"}) {
    const auto samples = ProbeMetrics(port, query);
    EXPECT_EQ(samples.at("probe_success"), 1) << query;
    EXPECT_EQ(samples.at("probe_ip_protocol"), 6) << query;
  }
  // Nothing listens on that port over IPv4.
  const auto v4 = ProbeMetrics(port, "target=localhost:" + portText + "&family=4");
  // What matters is the family: localhost may have addresses of both kinds, and family=4 has to
  // pick the IPv4 one even though the listener is on ::1. The result of the probe is left
  // unchecked.
  EXPECT_EQ(v4.at("probe_ip_protocol"), 4);
}

// The request carries no timeout parameter, so the header is the one thing in it that can shorten
// the probe.
TEST(ProbeEndpoint, TheScrapeTimeoutHeaderCapsTheLimit) {
  const auto server = StartServer();
  LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
  // 0.6 s less a margin of half of it: a 300 ms limit instead of 2000 ms.
  const auto samples = ProbeMetrics(server->Bound().port, "target=" + Target(silentQueue.Port()),
                                    {"X-Prometheus-Scrape-Timeout-Seconds: 0.6"});
  EXPECT_EQ(OutcomeOf(samples), "timeout");
  EXPECT_GE(samples.at("probe_duration_seconds"), 0.29);
  // Tighter than the bound for timeout=300 above: the answer has to be there before the 0.6 s that
  // the scraper announced are over, or it would be of no use to it.
  EXPECT_LT(samples.at("probe_duration_seconds"), 0.6);
}

// Sends one bad request after another to the same server and then reads the rejection counters, so
// the sums at the end depend on the rows of the table and on the two extra requests after the
// loop.
TEST(ProbeEndpoint, ErrorAnswersAreOneLineAndNothingElse) {
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;
  RefusedPort refused;
  const std::string target = Target(refused.Port());
  // POST has to stay the third row, because cases[2] is sent again below for its Allow header. A
  // row added or removed changes the rejection count of its reason at the end of the test.
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"unknown path", GetRequest("/nothing"), 404, std::string(texts::NotFound)},
      {"a path below /probe", GetRequest("/probe/x?target=" + target), 404, std::string(texts::NotFound)},
      {"POST", "POST /probe?target=" + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       405, std::string(texts::MethodNotAllowed)},
      {"no target", GetRequest("/probe"), 400, std::string(texts::MissingTarget)},
      {"port 0", GetRequest("/probe?target=127.0.0.1:0"), 400, std::string(texts::BadPort)},
      {"port 65536", GetRequest("/probe?target=127.0.0.1:65536"), 400, std::string(texts::BadPort)},
      {"no port", GetRequest("/probe?target=127.0.0.1"), 400, std::string(texts::TargetWithoutPort)},
      // Forms that a lenient reader takes for 127.0.0.1: refused as such,
      // neither looked up nor checked against the allowed targets.
      {"an address part in hexadecimal", GetRequest("/probe?target=0x7f.0.0.1:" + std::to_string(refused.Port())),
       400, std::string(texts::BadIPv4Target)},
      {"one hexadecimal number", GetRequest("/probe?target=0x7f000001:" + std::to_string(refused.Port())), 400,
       std::string(texts::BadIPv4Target)},
      {"bad timeout", GetRequest("/probe?target=" + target + "&timeout=0"), 400, std::string(texts::BadTimeout)},
      {"bad family", GetRequest("/probe?target=" + target + "&family=5"), 400, std::string(texts::BadFamily)},
      {"bad scrape timeout", GetRequest("/probe?target=" + target, {"X-Prometheus-Scrape-Timeout-Seconds: soon"}),
       400, std::string(texts::BadScrapeTimeout)},
      {"malformed request line", "GET\r\n\r\n", 400, std::string(texts::MalformedRequest)},
      {"a header line without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400, std::string(texts::MalformedRequest)},
      {"oversized request line", GetRequest("/probe?target=" + target + "&x=" + std::string(9000, 'x')), 431,
       std::string(texts::HeaderTooLarge)},
      {"oversized headers", GetRequest("/", {"X-Filler: " + std::string(9000, 'y')}), 431,
       std::string(texts::HeaderTooLarge)},
      {"a body", "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 413,
       std::string(texts::BodyNotAccepted)},
      {"a chunked body", "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413,
       std::string(texts::BodyNotAccepted)},
  };
  for (const auto& c : cases) {
    // Each request goes out as raw text, which allows malformed ones that an HTTP client library
    // would refuse to send.
    const HttpAnswer answer = Exchange(port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.Describe();
    // The tables hold the bare text; the server ends the body with one newline, which also counts
    // in the Content-Length checked below.
    EXPECT_EQ(answer.body, c.body + "\n") << c.name;
    EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  const HttpAnswer post = Exchange(port, cases[2].request);
  EXPECT_EQ(post.Header("allow"), "GET");
  // HEAD gets the head of that answer and no body.
  const HttpAnswer head = Exchange(port, "HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // HEAD is checked on the raw text, because its Content-Length announces a body that does not
  // follow.
  EXPECT_TRUE(head.raw.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << head.raw;
  EXPECT_NE(head.raw.find("\r\nContent-Length: " + std::to_string(texts::MethodNotAllowed.size() + 1) + "\r\n"),
            std::string::npos)
      << head.raw;
  // The blank line that ends the head must be the last thing received; a body after it would break
  // this check.
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << head.raw;
  // None of these probed anything.
  const auto metrics = ParseExposition(Get(port, "/metrics").body);
  // The counters have to be present at 0 before the first probe, since at() throws for a sample
  // that is not there.
  for (const char* outcome : {"reply", "no_response", "timeout", "error"}) {
    EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"" + std::string(outcome) + "\"}"), 0) << outcome;
  }
  // The unknown path and the path below /probe.
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"not_found\"}"), 2);
  // POST from the table, POST once more for its Allow header, and HEAD.
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"method_not_allowed\"}"), 3);
  // The rows with status 400, from the missing target to the header line without a colon, whether
  // the fault lies in the query, in a header value or in the syntax of the request.
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"bad_request\"}"), 11);
  // Two statuses share this reason: two rows with 431 for the head and two with 413 for a body.
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"too_large\"}"), 4);
}

// A request head of exactly `size` bytes: a request for / that closes,
// filled up with header fields that have no value, the parser's cheapest.
std::string HeadOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: xyz\r\nConnection: close\r\n";
  // A filler field takes 4 bytes. For a size of 101 the loop goes on to 98 bytes, as one more
  // field and the blank line would make 104. One byte is then left, so the last "X:" becomes
  // "X:v", which gives 99 and, with the blank line, 101.
  const std::string empty = "X:\r\n";
  while (head.size() + empty.size() + 2 <= size) head += empty;
  // One longer field takes up what is left over (1 to 3 bytes short).
  if (head.size() + 2 < size) head.insert(head.size() - 2, std::string(size - head.size() - 2, 'v'));
  // This blank line ends the head; the 2 added in the sums above keep room for it.
  return head + "\r\n";
}

// `count` copies of one header field.
std::string Repeated(const std::string& field, int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += field;
  return fields;
}

// The pair at the limit and one byte past it pins down the exact boundary. The other rows go far
// beyond it with many tiny fields, so that a count which leaves out names, colons or line ends
// would be noticed.
TEST(RequestHead, EveryByteOfTheHeadCountsAgainstTheLimit) {
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;
  // The repeated fields alone come to 4000 times 4, that is 16000 bytes, and to 2000 times 6, that
  // is 12000 bytes. No single field in those rows is long; it is the sum that has to be refused.
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a head of exactly the limit", HeadOfSize(kMaximumHeaderBytes), 200},
      {"one byte more", HeadOfSize(kMaximumHeaderBytes + 1), 431},
      {"Host, then empty-valued fields",
       "GET / HTTP/1.1\r\nHost: xyz\r\n" + Repeated("X:\r\n", 4000) + "Connection: close\r\n\r\n", 431},
      {"Connection: close, then empty-valued fields",
       "GET / HTTP/1.1\r\nConnection: close\r\n" + Repeated("X:\r\n", 4000) + "\r\n", 431},
      {"many short fields with values", "GET / HTTP/1.1\r\nConnection: close\r\n" + Repeated("A: b\r\n", 2000) + "\r\n",
       431},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = Exchange(port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << " (" << c.request.size() << " bytes)\n" << answer.Describe();
    // The accepted request gets the home page, so the fixed text is compared for the refusals
    // alone.
    if (c.status == 431) {
      EXPECT_EQ(answer.body, std::string(texts::HeaderTooLarge) + "\n") << c.name;
    }
  }
}

TEST(Connections, BeyondTheLimitANewConnectionWaitsUntilOneCloses) {
  ProbeServer::Options options = LoopbackServerOptions();
  // Two connections are enough to fill the server, so a third one shows what happens at the limit.
  options.maxConnections = 2;
  const auto server = StartServer(std::move(options));
  const std::uint16_t port = server->Bound().port;
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  boost::asio::ip::tcp::socket first(io);
  boost::asio::ip::tcp::socket second(io);
  // Both are in the middle of a request, which nothing may cut short.
  for (boost::asio::ip::tcp::socket* client : {&first, &second}) {
    client->connect(endpoint);
    // The request line without the blank line that ends the head: the server has to go on waiting
    // for the rest, which keeps the connection busy without any timing.
    boost::asio::write(*client, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  }
  // A connect can succeed from the listen queue before the server has accepted it. Without this
  // wait the third connection might take one of the two places.
  ASSERT_TRUE(Eventually([&] { return server->Counters().OpenConnections() == 2; }));

  // Runs on a thread of its own, because Get returns only when it has an answer or gives up, and
  // the test has to close a connection in the meantime.
  std::future<HttpAnswer> waiting = std::async(std::launch::async, [port] { return Get(port, "/metrics"); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "a third connection was served";
  // Frees one of the two places; the waiting connection must now be taken without having to ask
  // again.
  first.close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const HttpAnswer answer = waiting.get();
  ASSERT_EQ(answer.status, 200) << answer.Describe();
  // The idle one and the one that asked.
  EXPECT_EQ(ParseExposition(answer.body).at("vantick_connections_open"), 2);
}

TEST(Connections, AtTheLimitAnIdleConnectionGivesWayToOneThatWaits) {
  ProbeServer::Options options = LoopbackServerOptions();
  options.maxConnections = 2;
  const auto server = StartServer(std::move(options));
  const std::uint16_t port = server->Bound().port;
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  boost::asio::ip::tcp::socket busy(io);
  busy.connect(endpoint);
  boost::asio::write(busy, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  // Kept alive after its answer, as Prometheus keeps its connections.
  boost::asio::ip::tcp::socket idle(io);
  idle.connect(endpoint);
  // HTTP/1.1 without "Connection: close" leaves the connection open after the answer, which is
  // what makes this client idle rather than finished.
  const std::string keptAlive = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  boost::asio::write(idle, boost::asio::buffer(keptAlive));
  std::string answer(64, '\0');
  // The first bytes of the answer prove that the request has been dealt with. Part of the answer
  // may still be unread; the loop further down takes the rest.
  ASSERT_GT(idle.read_some(boost::asio::buffer(answer)), 0u);
  ASSERT_TRUE(Eventually([&] { return server->Counters().OpenConnections() == 2; }));

  // The third connection. The call could not succeed while both others stayed open, so one of them
  // has to give way for it.
  const HttpAnswer metrics = Get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.Describe();
  EXPECT_EQ(ParseExposition(metrics.body).at("vantick_connections_open"), 2);
  // The idle one was closed; the one in the middle of its request was not.
  boost::system::error_code error;
  while (!error) idle.read_some(boost::asio::buffer(answer), error);
  // End of file and not a reset: the idle client received its answer whole and then an orderly
  // close.
  EXPECT_EQ(error, boost::asio::error::eof);
  // Completes the request begun at the start of the test. Getting a 200 for it shows that this
  // connection was spared.
  boost::asio::write(busy, boost::asio::buffer(std::string("Host: t\r\nConnection: close\r\n\r\n")));
  std::string rest;
  // Reads until the server closes, as the request asks it to. The error is then the end of file
  // and is not looked at; the text received is what counts.
  boost::asio::read(busy, boost::asio::dynamic_buffer(rest), error);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
}

// A request log whose output takes nothing until the test opens it.
class StalledLog {
 public:
  // The function returned refers to this object, so the log has to outlive the server that calls
  // it.
  std::function<void(std::string_view)> Sink() {
    // Counts the line first and only then blocks, so a test can tell that the output is holding
    // one. The wait releases the mutex, which lets Open and the waiting methods in meanwhile. The
    // view is copied into lines_, since it need not stay valid after the call.
    return [this](std::string_view line) {
      std::unique_lock lock(mutex_);
      ++offered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  // Counts lines handed over, whether taken or still held up. False means that 20 s passed without
  // enough of them.
  bool WaitForOffered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return offered_ >= count; });
  }
  // Counts lines that have got through, which can happen only after Open.
  bool WaitForLines(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return lines_.size() >= count; });
  }
  // There is no way back: open_ stays true, so later lines pass without waiting, and a second
  // call, as at the end of a test, does no harm.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can go through it while more lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Guards offered_, open_ and lines_, which the thread writing the log and the test's thread both
  // use.
  std::mutex mutex_;
  // One condition for three kinds of waiters: a line held up, a test waiting for lines offered, a
  // test waiting for lines taken. That is why it is always notify_all; notify_one could wake a
  // waiter whose condition has not changed.
  std::condition_variable changed_;
  int offered_ = 0;
  bool open_ = false;
  std::vector<std::string> lines_;
};

// The numbers follow from one line held by the output and four in the queue. Of the 19 requests
// for /x, 4 are queued and 15 dropped; the line of /metrics makes 16. So 7 lines come out in the
// end: /first, four of /x, the notice and /after.
TEST(RequestLog, AnOutputThatTakesNothingHoldsUpNoAnswerAndTheDroppedLinesAreCounted) {
  StalledLog log;
  ProbeServer::Options options = LoopbackServerOptions();
  options.requestLog = log.Sink();
  options.requestLogQueueLines = 4;
  const auto server = StartServer(std::move(options));
  const std::uint16_t port = server->Bound().port;
  // Opened before the server shuts down, also when a check fails.
  struct OpenAtEnd {
    // Locals are destroyed in reverse order. Declared after the server, this one opens the log
    // before the server goes; the log itself, declared first, outlives both.
    StalledLog& log;
    ~OpenAtEnd() { log.Open(); }
  } openAtEnd{log};

  EXPECT_EQ(Get(port, "/first").status, 404);
  // The first line must have left the queue before the flood. If it still lay there, it would take
  // one of the four places and 16 lines of /x would be dropped instead of 15.
  ASSERT_TRUE(log.WaitForOffered(1));
  // The output holds the first line; four wait, fifteen find no room.
  std::string requests;
  // 18 requests that keep the connection open, sent in one go; the last, added below, closes it,
  // so the end of the answers is easy to tell.
  for (int i = 0; i < 18; ++i) requests += "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  requests += GetRequest("/x");
  const HttpAnswer flood = Exchange(port, requests, 10s);
  const std::vector<HttpAnswer> answers = ParseHttpAnswers(flood.raw);
  ASSERT_EQ(answers.size(), 19u) << flood.Describe();
  for (const HttpAnswer& answer : answers) EXPECT_EQ(answer.status, 404);
  const HttpAnswer metrics = Get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The request that reads the counter is not in it yet: its own line is offered after this figure
  // was taken.
  EXPECT_EQ(ParseExposition(metrics.body).at("vantick_request_log_dropped_total"), 15);

  // The line of /metrics found no room either. Once the output takes lines
  // again, one line says how many went missing, where they went missing.
  log.Open();
  // The held line and the four queued ones are through, so the queue has room again and the line
  // of /after cannot be dropped.
  ASSERT_TRUE(log.WaitForLines(5));
  EXPECT_EQ(Get(port, "/after").status, 404);
  ASSERT_TRUE(log.WaitForLines(7));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[0].find("\"GET /first\" 404"), std::string::npos) << lines[0];
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_NE(lines[i].find("\"GET /x\" 404"), std::string::npos) << lines[i];
  // 15 lines of /x and the one of /metrics. The notice stands between the last queued line and
  // /after, exactly where the gap is.
  EXPECT_EQ(lines[5], FormatText(texts::RequestLogDropped, {16}));
  EXPECT_NE(lines[6].find("\"GET /after\" 404"), std::string::npos) << lines[6];
  EXPECT_EQ(server->Counters().LogLinesDropped(), 16u);
}

TEST(ProbeEndpoint, OnlyAllowedTargetsByTheirResolvedAddress) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string portText = std::to_string(listener.Port());
  ProbeServer::Options options = LoopbackServerOptions();
  // The entries below are plain addresses and need no lookup; a resolver that fails keeps the list
  // independent of the machine's names.
  const auto resolve = [](const std::string&, std::string& failure) {
    failure = "no names here";
    return std::vector<std::string>{};
  };
  // FromEntries gives either a list or something else; if it did not accept the entries, std::get
  // would throw and fail the test here.
  options.allow = std::get<AllowList>(AllowList::FromEntries({"127.0.0.2/32", "::1"}, resolve));
  const auto server = StartServer(std::move(options));
  const std::uint16_t port = server->Bound().port;

  const struct {
    std::string target;
    std::string address;
  } forbidden[] = {
      {"127.0.0.1:" + portText, "127.0.0.1"},
      // A name cannot bring in an address outside the list.
      {"localhost:" + portText, "127.0.0.1"},
      {"LOCALHOST:" + portText, "127.0.0.1"},
      // Nor can an IPv6 address that maps an IPv4 one.
      {"[::ffff:127.0.0.1]:" + portText, "127.0.0.1"},
  };
  for (const auto& c : forbidden) {
    const HttpAnswer answer = Get(port, "/probe?target=" + c.target);
    EXPECT_EQ(answer.status, 403) << c.target << "\n" << answer.Describe();
    EXPECT_EQ(answer.body, FormatText(texts::ForbiddenTarget, {c.address}) + "\n") << c.target;
  }
  // The listener does run on the port asked for, so a connection made before the check would show
  // up here.
  EXPECT_EQ(listener.Accepted(), 0) << "a forbidden target was connected to";

  // An allowed address is probed: nothing listens on 127.0.0.2 at that port.
  const auto allowed = ProbeMetrics(port, "target=127.0.0.2:" + portText);
  // A refused connection is the proof wanted: the probe was really tried, where a forbidden target
  // would have got a 403.
  EXPECT_EQ(OutcomeOf(allowed), "error");
  EXPECT_EQ(allowed.at("probe_socket_error_code"), 10061);
  const auto metrics = ParseExposition(Get(port, "/metrics").body);
  // One for each row of the table above; the allowed probe adds nothing.
  EXPECT_EQ(metrics.at("vantick_requests_rejected_total{reason=\"forbidden\"}"), 4);
}

// The process's CPU time is counted in clock ticks: a quick run can truly
// have spent none yet, so spend some before it is read.
void SpendProcessCpu(std::chrono::milliseconds amount) {
  // Ticks are turned into milliseconds by multiplying before dividing, so nothing is lost to
  // rounding early. With 1000000 ticks a second, as POSIX has it, 30 ms are reached at 30000
  // ticks.
  const std::clock_t start = std::clock();
  // volatile keeps the compiler from dropping the writes, so the loop has real work to do.
  volatile unsigned long sink = 0;
  while ((std::clock() - start) * 1000 / CLOCKS_PER_SEC < static_cast<std::clock_t>(amount.count())) sink = sink + 1;
}

TEST(OtherEndpoints, HomePageAndTheProbersOwnMetrics) {
  const auto server = StartServer();
  const std::uint16_t port = server->Bound().port;
  const HttpAnswer home = Get(port, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("<a href=\"/metrics\">"), std::string::npos) << home.body;
  // The link names the port that the server was really bound to, which the system chose and which
  // differs from run to run.
  const std::string sample = "<a href=\"/probe?target=127.0.0.1:" + std::to_string(port) + "\">";
  ASSERT_NE(home.body.find(sample), std::string::npos) << home.body;
  // The sample link probes the server itself, which answers.
  EXPECT_EQ(ProbeMetrics(port, "target=127.0.0.1:" + std::to_string(port)).at("probe_success"), 1);

  // This refused probe gives the one "error" counted below, and the request for /missing the one
  // "not_found".
  RefusedPort refused;
  ProbeMetrics(port, "target=" + Target(refused.Port()));
  Get(port, "/missing");
  SpendProcessCpu(std::chrono::milliseconds(30));
  const HttpAnswer metrics = Get(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = ParseExposition(metrics.body);
  // The server's probe of itself, made through the sample link's target.
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"reply\"}"), 1);
  EXPECT_EQ(samples.at("vantick_probes_total{outcome=\"error\"}"), 1);
  // Both probes have been answered by now, so the gauge must have gone back to 0.
  EXPECT_EQ(samples.at("vantick_probes_in_flight"), 0);
  EXPECT_EQ(samples.at("vantick_requests_rejected_total{reason=\"not_found\"}"), 1);
  EXPECT_EQ(samples.at("vantick_build_info{version=\"1.0\"}"), 1);
  EXPECT_GT(samples.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 0);
  // A start time has to be in seconds since the Unix epoch. The bound would catch an uptime, which
  // is far smaller.
  EXPECT_GT(samples.at("process_start_time_seconds"), 1.6e9);
}

// Three requests are sent without waiting for an answer in between. The answers have to come in
// the order of the requests, and /metrics already has to count both probes before it.
TEST(OtherEndpoints, OneConnectionCarriesSeveralRequests) {
  const auto server = StartServer();
  RefusedPort refused;
  // Without "Connection: close" the server must go on reading after each of these; GetRequest at
  // the end brings the close.
  const std::string keepAlive = "GET /probe?target=" + Target(refused.Port()) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  const HttpAnswer first = Exchange(server->Bound().port, keepAlive + keepAlive + GetRequest("/metrics"));
  const std::vector<HttpAnswer> answers = ParseHttpAnswers(first.raw);
  ASSERT_EQ(answers.size(), 3u) << first.raw;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(ParseExposition(answers[2].body).at("vantick_probes_total{outcome=\"error\"}"), 2);
}

TEST(RunServe, StopDuringProbesInFlightAnswersThemThenSaysBye) {
  LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
  ScriptedServeEnvironment environment;
  ServeSettings settings;
  // Port 0 lets the system choose; WaitForServingPort gives the number once the service is up.
  settings.listen.port = 0;
  int exitCode = -1;
  // RunServe returns only after the stop, so it needs its own thread. It writes exitCode there,
  // which may be read only after the join.
  std::thread serving([&] { exitCode = RunServe(settings, environment); });
  const std::uint16_t port = environment.WaitForServingPort();
  ASSERT_NE(port, 0);

  std::vector<HttpAnswer> answers;
  // The probes last up to 1000 ms, which leaves time to see all five in flight at once and then to
  // stop in the middle of them.
  std::thread asking([&] {
    answers = ExchangeAll("127.0.0.1", port,
                          std::vector<std::string>(5, GetRequest("/probe?target=" + Target(silentQueue.Port()) +
                                                                 "&timeout=1000")));
  });
  // Once the five are in flight, the stop comes.
  EXPECT_TRUE(Eventually([&] {
    const HttpAnswer metrics = Get(port, "/metrics");
    return metrics.status == 200 && ParseExposition(metrics.body).at("vantick_probes_in_flight") == 5;
  }));
  // Taken before the stop is requested, so the time measured at the end covers the whole shutdown.
  const auto stopAt = std::chrono::steady_clock::now();
  environment.RequestStop();
  // Both joins have to come before answers and exitCode are read, since the two threads write
  // them.
  asking.join();
  serving.join();

  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(answers.size(), 5u);
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.Describe();
    // "timeout" shows that the probes ran to their own limit; the stop neither cut them short nor
    // turned them into errors.
    EXPECT_EQ(OutcomeOf(ParseExposition(answer.body)), "timeout");
    EXPECT_EQ(answer.Header("connection"), "close");
  }
  const std::vector<std::string> lines = environment.Lines();
  // The first line is the one about serving, whose port changes from run to run; the two after it
  // are compared in full.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], texts::LoopbackOnly);
  EXPECT_EQ(lines[2], "BYE");
  // The stop waited for the probes, not longer than their limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  // Nothing listens any more.
  EXPECT_EQ(Get(port, "/metrics").status, 0);
}

TEST(RunServe, UsageErrorsBindNothing) {
  ServeSettings open;
  // An address beyond loopback with no allow list is refused before anything listens, so RunServe
  // can be called directly here: it returns instead of serving.
  open.listen.address = "0.0.0.0";
  open.listen.port = 0;
  ScriptedServeEnvironment environment;
  EXPECT_EQ(RunServe(open, environment), 2);
  EXPECT_EQ(environment.ErrorLines(), std::vector<std::string>{FormatText(texts::NonLoopbackWithoutAllow, {"0.0.0.0"})});
  // No line about serving may have been written, as the service never got that far.
  EXPECT_TRUE(environment.Lines().empty());

  ServeSettings badAllow;
  badAllow.listen.port = 0;
  // An IPv4 prefix has at most 32 bits, so /40 cannot be read as a network. The listening address
  // is left at its default here, which makes this entry the one thing wrong.
  badAllow.allow = {"10.0.0.0/40"};
  ScriptedServeEnvironment again;
  EXPECT_EQ(RunServe(badAllow, again), 2);
  EXPECT_EQ(again.ErrorLines(), std::vector<std::string>{FormatText(texts::BadAllowEntry, {"10.0.0.0/40"})});
}

TEST(RunServe, WithAllowSaysWhichTargetsAndLogsEachRequestWithV) {
  ServeSettings settings;
  settings.listen.port = 0;
  settings.allow = {"127.0.0.0/8", "localhost"};
  settings.requestLog = RequestLog::EachRequest;
  ScriptedServeEnvironment environment;
  // Gives localhost fixed addresses, so the line about allowed targets does not depend on how this
  // machine resolves the name.
  const auto resolve = [](const std::string& name, std::string&) {
    return name == "localhost" ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector<std::string>{};
  };
  int exitCode = -1;
  std::thread serving([&] { exitCode = RunServe(settings, environment, resolve); });
  const std::uint16_t port = environment.WaitForServingPort();
  ASSERT_NE(port, 0);
  // %22 is an encoded double quote. It has to appear in the log as it was sent; decoded, it would
  // end the quoted part of the line too early.
  Get(port, "/nothing?x=%22");
  environment.RequestStop();
  serving.join();
  EXPECT_EQ(exitCode, 0);
  const std::vector<std::string> lines = environment.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The name is replaced by what it resolved to, and single addresses are written as full-length
  // networks: /32 for IPv4 and /128 for IPv6.
  EXPECT_EQ(lines[1], "Targets allowed: 127.0.0.0/8, 127.0.0.1/32, ::1/128");
  // The client's port and the time taken vary, so they are matched by pattern: the client, the
  // request in quotes, the status, and milliseconds with three decimals.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("127\\.0\\.0\\.1:[0-9]+ \"GET /nothing\\?x=%22\" 404 [0-9]+\\.[0-9]{3} ms")))
      << lines[2];
  EXPECT_EQ(lines[3], "BYE");
}

// A group of the targets file with __vantick_all_addresses: each address of
// the name is a target of its own, labelled with it; an address that the
// name loses leaves /metrics at the next lookup, and a name that gives none
// is watched as one target whose probes fail.
TEST(RunServe, AnEveryAddressGroupWatchesEachAddressOfItsName) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  // A label longer than 63 bytes: when the name gives no address and is
  // probed as a name, the system's resolver refuses it without asking
  // anybody.
  const std::string name = std::string(64, 'm') + ".vantick.test";
  const std::string target = name + ":" + std::to_string(listener.Port());
  // The clock count in the name keeps runs that share the temporary directory from using the same
  // file.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) /
      ("vantick-every-address-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       ".json");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before RunServe reads it. It holds two groups: the name with its labels, and the listener's
  // address with none.
  std::ofstream(file, std::ios::binary)
      << R"([{"targets": [")" << target
      << R"("], "labels": {"__vantick_all_addresses": "true", "team": "a"}}, {"targets": ["127.0.0.1:)"
      << listener.Port() << R"("]}])";
  // The resolver is called from the service's side while the test changes the addresses, so both
  // take this lock.
  std::mutex answersMutex;
  // The listener is on 127.0.0.1 only: 127.0.0.2 refuses.
  std::vector<std::string> answers{"127.0.0.1", "127.0.0.2", "127.0.0.1"};
  // Stands for the name service. The name under test gets the current list, and a failure text
  // once that list is empty; other names get a failure and no address.
  const auto resolve = [&](const std::string& asked, std::string& failure) {
    std::lock_guard lock(answersMutex);
    if (asked != name || answers.empty()) failure = "Name or service not known";
    return asked == name ? answers : std::vector<std::string>{};
  };
  ServeSettings settings;
  settings.listen.port = 0;
  settings.watch.targetsFile = file.string();
  settings.watch.probeInterval = 100ms;
  // A change to answers is picked up at the next lookup, so within about 300 ms; in between,
  // several probes are made at 100 ms each.
  settings.watch.addressesLookupInterval = 300ms;
  ScriptedServeEnvironment environment;
  int exitCode = -1;
  std::thread serving([&] { exitCode = RunServe(settings, environment, resolve); });
  const std::uint16_t port = environment.WaitForServingPort();
  ASSERT_NE(port, 0);
  // Builds the full sample name as /metrics writes it, with the labels in that order. An empty
  // address leaves out the address label, which is the form for the name watched as a whole. The
  // __vantick_all_addresses label is not part of it.
  const auto series = [&](const std::string& address, const std::string& outcome) {
    const std::string labels = address.empty() ? "" : ",address=\"" + address + "\"";
    return "vantick_probes_total{target=\"" + target + "\"" + labels + ",team=\"a\",outcome=\"" + outcome + "\"}";
  };
  const auto metrics = [&] { return ParseExposition(Get(port, "/metrics").body); };
  // A series that is not there yet counts as too small, so it can be polled for; at() would throw
  // instead.
  const auto atLeast = [](const std::map<std::string, double>& samples, const std::string& name, double least) {
    const auto found = samples.find(name);
    return found != samples.end() && found->second >= least;
  };

  EXPECT_TRUE(Eventually([&] {
    const auto samples = metrics();
    return atLeast(samples, series("127.0.0.1", "reply"), 2) && atLeast(samples, series("127.0.0.2", "error"), 2);
  })) << Get(port, "/metrics").body;
  EXPECT_EQ(metrics().at("vantick_targets"), 3) << "two addresses of the name, and the address target";

  {
    std::lock_guard lock(answersMutex);
    answers = {"127.0.0.1"};
  }
  EXPECT_TRUE(Eventually([&] {
    const auto samples = metrics();
    return samples.count(series("127.0.0.2", "error")) == 0 && samples.at("vantick_targets") == 2;
  })) << Get(port, "/metrics").body;
  EXPECT_TRUE(atLeast(metrics(), series("127.0.0.1", "reply"), 2)) << "the address that stayed keeps its series";

  {
    std::lock_guard lock(answersMutex);
    answers.clear();
  }
  EXPECT_TRUE(Eventually([&] {
    const auto samples = metrics();
    return atLeast(samples, series("", "error"), 1) && samples.count(series("127.0.0.1", "reply")) == 0;
  })) << Get(port, "/metrics").body;

  environment.RequestStop();
  serving.join();
  std::error_code ignored;
  // The overload with an error code does not throw, so a file that cannot be removed does not fail
  // the test.
  std::filesystem::remove(file, ignored);
  EXPECT_EQ(exitCode, 0);
  const std::vector<std::string> lines = environment.Lines();
  ASSERT_GE(lines.size(), 3u);
  // The count is the one at the start, with the name already split into its two addresses. The
  // limit of a probe is given as 100 ms, no longer than the interval.
  EXPECT_EQ(lines[2], "Probing 3 targets from " + file.string() + " every 0.1 s, each within 100 ms");
}

// RunServe is called on the test's own thread, since the exception has to come out of it here. The
// first server keeps its port taken until the end of the test.
TEST(RunServe, AnAddressInUseIsAFailureThatEscapes) {
  const auto first = StartServer();
  ServeSettings settings;
  settings.listen.port = first->Bound().port;
  ScriptedServeEnvironment environment;
  try {
    RunServe(settings, environment);
    // Reached only if RunServe returns normally, whatever its exit code: a port in use must not be
    // reported that way.
    FAIL() << "a second server on the same port started";
  } catch (const Exception& failure) {
    EXPECT_STREQ(failure.ClassName(), "EIdCouldNotBindSocket");
    EXPECT_EQ(failure.Message(), "Could not bind socket. Address and port are already in use.");
  }
}

// The continuous prober shares the engine and the lookups with /probe, and
// /metrics with the server's own counters: /probe answers beside it, and
// vantick_probes_total is one family that holds both.
TEST(ProbeServerWatching, ProbeAnswersBesideTheContinuousProberAndMetricsHoldBoth) {
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string target = Target(listener.Port());
  ProbeServer::Options options = LoopbackServerOptions();
  // Probes start 100 ms apart, so the three replies waited for below are there quickly, while the
  // 1000 ms limit leaves room on a slow machine.
  ContinuousProber::Settings pace;
  pace.interval = 100ms;
  pace.timeout = 1000ms;
  pace.buckets = std::make_shared<const DurationBuckets>(DurationBuckets::Default());
  options.watch = pace;
  const auto server = StartServer(std::move(options));
  const Parsed<ProbeTarget> parsed = ParseTarget(target);
  // Checked before std::get, which would throw if the text had not been read as a target.
  ASSERT_TRUE(std::holds_alternative<ProbeTarget>(parsed));
  // The site label travels with the target and has to appear in its samples, between target and
  // outcome.
  server->SetTargets({WatchedTarget{target, std::get<ProbeTarget>(parsed), {{"site", "x"}}}});
  server->RecordReload(ReloadOutcome::Taken, std::chrono::system_clock::now());
  const std::uint16_t port = server->Bound().port;
  const std::string watched = "vantick_probes_total{target=\"" + target + "\",site=\"x\",outcome=\"reply\"}";

  EXPECT_TRUE(Eventually([&] {
    const auto metrics = ParseExposition(Get(port, "/metrics").body);
    // The series may be missing in the first answers, so count is asked before at, which would
    // throw.
    return metrics.count(watched) == 1 && metrics.at(watched) >= 3;
  }));
  // Brackets instead of at: a missing sample reads as 0 and fails the comparison.
  EXPECT_EQ(ProbeMetrics(port, "target=" + target)["probe_success"], 1);
  const HttpAnswer answer = Get(port, "/metrics");
  const auto metrics = ParseExposition(answer.body);
  // The sample without a target label counts the answers of /probe. The three or more probes of
  // the continuous prober must not be added to it, although they went to the same address.
  EXPECT_EQ(metrics.at("vantick_probes_total{outcome=\"reply\"}"), 1) << "the /probe answer alone";
  EXPECT_GE(metrics.at(watched), 3);
  EXPECT_EQ(metrics.at("vantick_targets_reload_success"), 1);
  // One family: its help and type come once, before every sample.
  std::size_t types = 0;
  // Each search begins one character after the last match, so the same line is not found twice;
  // the loop ends when find gives npos.
  for (std::size_t at = 0; (at = answer.body.find("# TYPE vantick_probes_total ", at)) != std::string::npos; ++at) {
    ++types;
  }
  EXPECT_EQ(types, 1u) << answer.body;
  EXPECT_LT(answer.body.find("# TYPE vantick_probes_total "), answer.body.find(watched)) << answer.body;
}

}  // namespace

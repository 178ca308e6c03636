#include "Reactor.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace vantick::engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The next look at a probe whose end the reactor cannot see coming, or
// whose limit's timer fired a little before the client's deadline.
constexpr std::chrono::milliseconds kUnwatchedLook{1};

struct Reactor::Flight {
  Flight(asio::io_context& context, const ProbeJob& job, Completion completion)
      : probe(job), socket(context), limit(context), limitMs(job.limitMs), done(std::move(completion)) {}
  ~Flight() { Forget(); }

  // Takes the socket out of the reactor without closing it: the probe's
  // client owns it, and closes it in the look that ends the probe. So this
  // comes before every such look: once closed, the descriptor's number may
  // already be another thread's new socket when the reactor lets go of it.
  // Its outstanding waits end as aborted.
  void Unwatch() {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.release(ignored);
  }

  void Forget() {
    Unwatch();
    limit.cancel();
  }

  ProbeFlight probe;
  asio::ip::tcp::socket socket;
  asio::steady_timer limit;
  const std::int32_t limitMs;
  Completion done;
  bool ended = false;
  std::list<std::shared_ptr<Flight>>::iterator place;
};

Reactor::Reactor(ReactorSettings settings) : work_(asio::make_work_guard(context_)) {
  const std::size_t limit = RaiseDescriptorLimit();
  maxInFlight_ = settings.maxInFlight ? *settings.maxInFlight
                                      : (limit > kDescriptorReserve * 2 ? limit - kDescriptorReserve : limit / 2);
  maxInFlight_ = std::max<std::size_t>(maxInFlight_, 1);
}

Reactor::~Reactor() {
  // The flights' sockets leave the reactor before it goes; their clients
  // close them with the flights.
  for (const std::shared_ptr<Flight>& flight : flights_) flight->Forget();
  flights_.clear();
}

void Reactor::Post(std::function<void()> step) { asio::post(context_, std::move(step)); }

void Reactor::Run() {
  {
    // Under the lock, so that a stop is either seen here or stops the run
    // that the restart allows.
    std::lock_guard lock(stopMutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    context_.restart();
  }
  context_.run();
  std::lock_guard lock(stopMutex_);
  stopRequested_ = false;
}

void Reactor::Stop() {
  std::lock_guard lock(stopMutex_);
  stopRequested_ = true;
  context_.stop();
}

void Reactor::StartProbe(const ProbeJob& job, Completion done) {
  if (inFlight_ >= maxInFlight_) {
    if (!waitedOnce_) {
      waitedOnce_ = true;
      if (onFirstWait) onFirstWait(maxInFlight_);
    }
    waiting_.emplace_back(job, std::move(done));
    return;
  }
  Launch(job, std::move(done));
}

void Reactor::Launch(const ProbeJob& job, Completion done) {
  auto flight = std::make_shared<Flight>(context_, job, std::move(done));
  flights_.push_front(flight);
  flight->place = flights_.begin();
  ++inFlight_;
  if (flight->probe.Start()) {
    Finish(flight);
    return;
  }
  if (Watch(flight)) {
    WaitLimit(flight, std::chrono::milliseconds(flight->limitMs));
  } else {
    // A socket the reactor cannot watch is looked at every millisecond.
    WaitLimit(flight, kUnwatchedLook);
  }
}

bool Reactor::Watch(const std::shared_ptr<Flight>& flight) {
  const std::optional<FlightWait> wait = flight->probe.Waiting();
  if (!wait) return false;
  boost::system::error_code error;
  flight->socket.assign(flight->probe.IsIPv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                        static_cast<asio::ip::tcp::socket::native_handle_type>(wait->socket), error);
  if (error) return false;
  if (wait->what == PhaseWait::Readable) {
    // A phase's read; a reset or a close reads too.
    WaitFor(flight, asio::socket_base::wait_read);
  } else {
    WaitWritable(flight);
  }
  return true;
}

void Reactor::WaitWritable(const std::shared_ptr<Flight>& flight) {
  WaitFor(flight, asio::socket_base::wait_write);
  if (ConnectFailureIsExceptional()) WaitFor(flight, asio::socket_base::wait_error);
}

void Reactor::WaitFor(const std::shared_ptr<Flight>& flight, asio::socket_base::wait_type what) {
  flight->socket.async_wait(what, [this, flight](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || flight->ended) return;
    // The probe's look comes first, after only the release that must
    // precede it: the library reads the clock there.
    flight->Unwatch();
    if (flight->probe.Continue()) {
      Finish(flight);
      return;
    }
    // Ready, yet not ended: watched again, or looked at every millisecond.
    if (!Watch(flight)) WaitLimit(flight, kUnwatchedLook);
  });
}

void Reactor::WaitLimit(const std::shared_ptr<Flight>& flight, Clock::duration after) {
  flight->limit.expires_after(after);
  flight->limit.async_wait([this, flight](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || flight->ended) return;
    // The probe's look comes first, after only the release that must
    // precede it: the library reads the clock there.
    flight->Unwatch();
    if (flight->probe.Continue()) {
      Finish(flight);
      return;
    }
    // Not yet: a timer a little before the client's deadline, or a socket
    // that the reactor does not watch. What is left is at most a moment, so
    // the socket stays unwatched and is looked at every millisecond.
    WaitLimit(flight, kUnwatchedLook);
  });
}

void Reactor::Finish(const std::shared_ptr<Flight>& flight) {
  flight->ended = true;
  flight->Forget();
  flights_.erase(flight->place);
  --inFlight_;
  ended_.emplace_back(std::move(flight->done), flight->probe.Result());
  if (!deliveryPosted_) {
    deliveryPosted_ = true;
    asio::post(context_, [this] { Deliver(); });
  }
}

void Reactor::Deliver() {
  deliveryPosted_ = false;
  std::vector<std::pair<Completion, ProbeResult>> ended;
  ended.swap(ended_);
  // Probes that waited for a descriptor take the ones just freed.
  while (!waiting_.empty() && inFlight_ < maxInFlight_) {
    auto [job, done] = std::move(waiting_.front());
    waiting_.pop_front();
    Launch(job, std::move(done));
  }
  for (auto& [done, result] : ended) {
    if (done) done(result);
  }
}

}  // namespace vantick::engine

// The one thread that drives every probe in flight: Asio's reactor waits
// for each connect's socket to become writable, then for what its phases
// (TLS handshake, first bytes) want, and for its limit, and the probe's own
// steps do the rest (the library's connect, TLS, codes, texts and connected
// check). Nothing here connects or classifies.
//
// Everything but Post and Stop runs on the thread that calls Run.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ProbeFlight.h"

namespace vantick::engine {

// Descriptors kept back from the probes: the standard ones, the reactor's
// own, and what a caller (the prober's listener and its connections) opens.
inline constexpr std::size_t kDescriptorReserve = 64;

// Raises the soft limit on open descriptors to the hard one where the
// system has such limits, and gives the limit then in force (the largest
// size_t where there is none). One file per OS.
std::size_t RaiseDescriptorLimit();

// Whether a connect that fails ends in the exceptional set instead of as
// writable (Windows), so that the reactor waits for an error beside
// writability. Elsewhere that second wait would cost a system call per probe
// for nothing. One file per OS.
bool ConnectFailureIsExceptional();

struct ReactorSettings {
  // Probes in flight at most; the rest wait their turn. Empty: the
  // descriptor limit, raised, less kDescriptorReserve.
  std::optional<std::size_t> maxInFlight;
};

class Reactor {
 public:
  // Runs on the reactor's thread, after the handlers of the batch in which
  // the probe ended, so that one probe's follow-up never delays the clock
  // reading of another.
  using Completion = std::function<void(const ProbeResult&)>;

  explicit Reactor(ReactorSettings settings = {});
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Starts a probe, or queues it while MaxInFlight probes are in flight.
  void StartProbe(const ProbeJob& job, Completion done);

  // Hands `step` to the reactor's thread; from any thread.
  void Post(std::function<void()> step);

  // Runs the reactor on the calling thread until Stop. A failure that a
  // step raises (a line that cannot be written) ends Run with it.
  void Run();
  // Ends Run soon; from any thread. Probes in flight are abandoned, closed
  // when the reactor goes. A stop that comes before Run (a thread that runs
  // the reactor and has not got there yet) ends the next Run at once.
  void Stop();

  boost::asio::io_context& Context() { return context_; }

  std::size_t MaxInFlight() const { return maxInFlight_; }
  std::size_t InFlight() const { return inFlight_; }
  std::size_t Waiting() const { return waiting_.size(); }

  // Called once, the first time a probe has to wait for a descriptor, with
  // MaxInFlight.
  std::function<void(std::size_t)> onFirstWait;

 private:
  struct Flight;

  void Launch(const ProbeJob& job, Completion done);
  // Puts the probe's socket into the reactor and waits for what its next
  // step needs (the connect's end, or a phase's readiness); false when
  // there is none, or the reactor cannot take it.
  bool Watch(const std::shared_ptr<Flight>& flight);
  void WaitWritable(const std::shared_ptr<Flight>& flight);
  void WaitFor(const std::shared_ptr<Flight>& flight, boost::asio::socket_base::wait_type what);
  void WaitLimit(const std::shared_ptr<Flight>& flight, std::chrono::steady_clock::duration after);
  void Finish(const std::shared_ptr<Flight>& flight);
  void Deliver();

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::size_t maxInFlight_ = 0;
  std::size_t inFlight_ = 0;
  // A stop that the next Run has not seen yet.
  std::mutex stopMutex_;
  bool stopRequested_ = false;
  bool waitedOnce_ = false;
  std::list<std::shared_ptr<Flight>> flights_;
  std::deque<std::pair<ProbeJob, Completion>> waiting_;
  // Ended probes whose completions have not run yet.
  std::vector<std::pair<Completion, ProbeResult>> ended_;
  bool deliveryPosted_ = false;
};

}  // namespace vantick::engine

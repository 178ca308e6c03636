// The stack I/O handler: the socket handler over the shared stack, with the
// connect that resolves the host and connects on a worker thread under a
// time limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "IdIOHandlerSocket.h"

// One connect attempt on its own thread. StopRequested is set by the worker
// when it has finished (after FailureCode and FailureText are final) and by
// the waiting side when it gives up; the finish also wakes WaitFinished.
class TIdConnectThread {
 public:
  // Starts the thread once the handle is stored. Raises EThread when no
  // thread can be created.
  explicit TIdConnectThread(TIdSocketHandle& socketHandle);
  TIdConnectThread(const TIdConnectThread&) = delete;
  TIdConnectThread& operator=(const TIdConnectThread&) = delete;
  // Sets StopRequested and waits for the thread's end.
  ~TIdConnectThread();

  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  void RequestStop() { stopRequested_.store(true, std::memory_order_release); }
  // Waits at most `ms` for the worker's finish; true once it has finished.
  bool WaitFinished(std::int32_t ms);
  void Join();

  // Final once StopRequested has been seen set by the worker's Finish.
  std::int32_t FailureCode() const { return failureCode_; }
  const std::string& FailureText() const { return failureText_; }

 private:
  void Execute();
  void Run();
  void Finish();

  TIdSocketHandle& socketHandle_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  std::mutex finishMutex_;
  std::condition_variable finishSignal_;
  std::int32_t failureCode_ = 0;
  std::string failureText_;
  std::thread thread_;
};

class TIdIOHandlerStack : public TIdIOHandlerSocket {
  VANTICK_COMPONENT_FACTORY(TIdIOHandlerStack);

 public:
  // Resolves the host, sets the remote end and connects: on a worker under
  // ConnectTimeout, on a worker for two minutes when ConnectTimeout is 0 and
  // an anti-freeze is in use, else on the calling thread.
  void EstablishConnection() override;
  bool IsConnected() override;
  void DetectDisconnect(bool raise, bool ignoreBuffer) override;
  bool WaitReadable(std::int32_t ms) override;
  int ReceiveChunk(std::vector<std::uint8_t>& buffer) override;

  // The handler class for the default-handler registry.
  static TIdIOHandler* CreateAsHandler(TComponent* owner);

 protected:
  explicit TIdIOHandlerStack(TComponent* owner) : TIdIOHandlerSocket(owner) {}

  // Raises EIdConnectTimeout, EIdSocketError (the worker's code and text)
  // or EIdConnectException; returns once the socket is connected.
  void WaitForConnect(std::int32_t timeout);
};

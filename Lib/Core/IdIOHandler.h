// The I/O handler: what a TCP connection reaches its transport through. This
// level holds the settings, the buffer of received bytes and the connected
// query; the socket and stack handlers below fill in the transport.
//
// THE CONNECTED CHECK
//
// A probe is a "Reply" when the client's IsConnected says yes right after
// Connect, and a "Not response" when it says no. The client asks its
// handler, and the stack handler's IsConnected answers in these steps,
// through FillInputBuffer(TIdOnDisconnect::Return, 0,
// TIdOnReadTimeout::Return) and the base query:
//
//  1. Gone already? (DetectDisconnect) A handler whose peer has closed
//     (PeerClosed) and that still holds its socket closes it and reports
//     "Disconnected.". With no socket left, go to step 6.
//  2. Readable at once? (WaitReadable(0)) No: go to step 6; the connection
//     stays as it is.
//  3. Receive once (ReceiveStep): up to RecvBufferSize bytes, handed to the
//     intercept, which may change them, then appended to PendingInput. A
//     close that follows those bytes is left for a later check. A receive of
//     0 bytes (the peer closed; or the intercept kept every byte) sets
//     PeerClosed. A receive failure other than those of step 4 raises its
//     socket error and ends the check: the handler stays open and PeerClosed
//     stays clear.
//  4. The peer went away (PeerWentAway): the receive failed with 10053
//     (abort), 10054 (reset) or 10058 (shut down). That is the end of the
//     connection, not a failure: PeerClosed is set and the handler closes
//     at once, so no "Disconnected." follows; nothing is raised.
//  5. Gone now? DetectDisconnect again: the close of step 3 closes the
//     handler and reports "Disconnected.".
//  6. The answer: connected when PendingInput holds bytes, or when the
//     handler still has its socket, is open and its peer has not closed.
//
// Steps 1 to 5 are FillInputBuffer. Told to (TIdOnDisconnect::Raise), it
// raises where the check only answers: in steps 1 and 5 "Connection Closed
// Gracefully." (or "Not Connected" with no socket but bytes unread), in
// step 3 for a handler that is not open or has lost its socket, in step 4
// the error of the code; and with TIdOnReadTimeout::Raise, "Read timed
// out." in step 2. Unread bytes hold back the raises of steps 1, 4 and 5
// (TIdBufferedInput::Counts), since the reader still has them to read.
//
// Why Disconnect runs the check again. TIdTCPConnection::Disconnect with
// TIdPeerNotice::Notify (the probe's plain Disconnect()) asks IsConnected
// before it closes, because a protocol says its goodbye
// (NotifyPeerOfDisconnect) only to a peer that is still there. That second
// check is not idle work to remove: it waits on and receives from the socket
// once more, so a failure there leaves Disconnect (after the handler is
// closed all the same), and a close or reset that came after the probe's
// own check is seen there: the handler then closes itself with its own
// "Disconnected.", and Disconnect reports no "Disconnecting." of its own.
// Its answer does not change the probe's line, which the first check has
// decided; a failure in it does, as any failure of a probe. Tests pin it:
// DisconnectsOwnCheck (tests/core) and the "poll: Disconnect's own
// connected check" row of the fault-at-every-call table (tests/reliability).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IdComponent.h"
#include "IdConnectSettings.h"
#include "IdIntercept.h"
#include "IdStack.h"

// Received bytes not yet consumed. Holds its own use of the shared stack.
class TIdBuffer {
 public:
  TIdBuffer() = default;
  void Clear() { bytes_.clear(); }
  void Append(const std::vector<std::uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  std::size_t Size() const { return bytes_.size(); }

 private:
  TIdStackUse stackUse_;
  std::vector<std::uint8_t> bytes_;
};

enum TIdMaxLineAction { maException, maSplit };

// What a step of the connected check does when it finds the connection
// gone: leave it to the result and the handler's state, or raise.
enum class TIdOnDisconnect { Return, Raise };
// Whether unread bytes in PendingInput hold back a raise for a gone
// connection (Counts) or not (Ignored).
enum class TIdBufferedInput { Counts, Ignored };
// What FillInputBuffer does when nothing becomes readable in time: return
// -1, or raise EIdReadTimeout.
enum class TIdOnReadTimeout { Return, Raise };

class TIdIOHandler : public TIdComponent {
  // First, so that the public fields below can refer to it.
  TIdConnectSettings settings_;

 public:
  ~TIdIOHandler() override;
  void Initialize() override;

  virtual std::string Destination() const { return destination_; }
  virtual void SetDestination(const std::string& value) { destination_ = value; }
  const std::string& Host() const { return settings_.host; }
  virtual void SetHost(const std::string& value) { settings_.host = value; }
  std::int32_t Port() const { return settings_.port; }
  virtual void SetPort(std::int32_t value) { settings_.port = value; }

  // The settings the handler connects with: its own, or the last ones it
  // was lent. The properties of this class and its descendants read and
  // write them.
  const TIdConnectSettings& Settings() const { return settings_; }
  // Takes `value` whole as the handler's settings.
  virtual void SetSettings(const TIdConnectSettings& value);
  // Open with the settings of the caller (a client): the handler keeps
  // them, so that its properties read what it connects with.
  void OpenWith(const TIdConnectSettings& settings);
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  virtual void SetIntercept(TIdConnectionIntercept* value);

  // Bytes received, 0 when the peer closed; a failed receive raises the
  // socket error.
  virtual int ReceiveChunk(std::vector<std::uint8_t>& buffer) = 0;
  virtual bool HasSocket() const = 0;
  virtual void AfterAccept() {}
  // The connected check (above). May read pending bytes and may close the
  // handler on a peer close.
  virtual bool IsConnected();
  // Closes a handler whose peer has closed; with TIdOnDisconnect::Raise,
  // raises EIdConnClosedGracefully when the connection is gone (and, with
  // TIdBufferedInput::Counts, nothing is left to read).
  virtual void DetectDisconnect(TIdOnDisconnect onDisconnect, TIdBufferedInput bufferedInput) = 0;
  virtual void Close();
  virtual void MarkClosedByPeer() { PeerClosed = true; }
  virtual void Open();
  virtual bool WaitReadable(std::int32_t) { return false; }

  // Steps 1 to 5 of the connected check: reads what has arrived into
  // PendingInput, waiting up to `timeout` ms (TimeoutDefault: ReadTimeout,
  // where -1 and 0 wait without limit). Returns the count appended, 0 when
  // the peer closed or nothing could be read, -1 when the wait ran out.
  int FillInputBuffer(TIdOnDisconnect onDisconnect, std::int32_t timeout,
                      TIdOnReadTimeout onReadTimeout);

  bool PeerClosed = false;
  // Views onto the settings, so that code that sets them on a handler
  // directly keeps working.
  std::int32_t& ConnectTimeout = settings_.connectTimeout;
  TIdBuffer* PendingInput() const { return pendingInput_.get(); }
  TIdMaxLineAction MaxLineAction = maException;
  std::int32_t MaxLineLength = 16384;
  bool IsOpen() const { return isOpen_; }
  std::int32_t& ReadTimeout = settings_.readTimeout;
  std::int32_t RecvBufferSize = 32768;
  std::int32_t SendBufferSize = 32768;

 protected:
  explicit TIdIOHandler(TComponent* owner) : TIdComponent(owner) {}
  void Notification(TComponent* component, TOperation operation) override;
  TIdConnectSettings& OwnSettings() { return settings_; }

 private:
  // Step 3 of the connected check: one receive into PendingInput. Returns
  // the count appended; 0 when the peer closed, went away or nothing was
  // received.
  int ReceiveStep(TIdOnDisconnect onDisconnect);
  // Step 4: the receive failed with `code` (10053, 10054 or 10058).
  void PeerWentAway(int code, TIdOnDisconnect onDisconnect);

  std::string destination_;
  TIdConnectionIntercept* intercept_ = nullptr;
  std::unique_ptr<TIdBuffer> pendingInput_;
  bool isOpen_ = false;
};

// A handler class: makes a handler owned by `owner` (or, with no owner, one
// that the caller must destroy).
using TIdIOHandlerClass = TIdIOHandler* (*)(TComponent* owner);

// The handler class that the library is built with: the stack handler's.
// Both pointers are defined beside that handler (IdIOHandlerStack.cpp) and
// initialised as constants, so nothing runs before main to choose the
// default, and any program that can make a default handler links the stack
// handler without being told to.
extern const TIdIOHandlerClass StackHandlerClass;
// The class that CreateDefaultHandler makes; starts as StackHandlerClass.
extern TIdIOHandlerClass DefaultHandlerClass;
// Each class at most once, in registration order, starting with
// StackHandlerClass. The list is made on first use, never before main.
const std::vector<TIdIOHandlerClass>& RegisteredHandlerClasses();
void SetDefaultHandlerClass(TIdIOHandlerClass handlerClass);
void RegisterHandlerClass(TIdIOHandlerClass handlerClass);
TIdIOHandler* CreateDefaultHandler(TComponent* owner);

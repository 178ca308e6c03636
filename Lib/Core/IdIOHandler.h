// The I/O handler: what a TCP connection reaches its transport through. This
// level holds the settings, the buffer of received bytes and the connected
// query; the socket and stack handlers below fill in the transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IdComponent.h"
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

class TIdIOHandler : public TIdComponent {
 public:
  ~TIdIOHandler() override;
  void Initialize() override;

  virtual std::string Destination() const { return destination_; }
  virtual void SetDestination(const std::string& value) { destination_ = value; }
  const std::string& Host() const { return host_; }
  virtual void SetHost(const std::string& value) { host_ = value; }
  std::int32_t Port() const { return port_; }
  virtual void SetPort(std::int32_t value) { port_ = value; }
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  virtual void SetIntercept(TIdConnectionIntercept* value);

  // Bytes received, 0 when the peer closed; a failed receive raises the
  // socket error.
  virtual int ReceiveChunk(std::vector<std::uint8_t>& buffer) = 0;
  virtual bool HasSocket() const = 0;
  virtual void AfterAccept() {}
  // May read pending bytes and may close the handler on a peer close.
  virtual bool IsConnected();
  virtual void DetectDisconnect(bool raise, bool ignoreBuffer) = 0;
  virtual void Close();
  virtual void MarkClosedByPeer() { PeerClosed = true; }
  virtual void Open();
  virtual bool WaitReadable(std::int32_t) { return false; }

  // Reads what has arrived into PendingInput: the count appended, 0 when
  // the peer closed or nothing could be read, -1 when the wait ran out.
  int FillInputBuffer(bool raiseIfDisconnected, std::int32_t timeout, bool raiseOnTimeout);

  bool PeerClosed = false;
  std::int32_t ConnectTimeout = 0;
  TIdBuffer* PendingInput() const { return pendingInput_.get(); }
  TIdMaxLineAction MaxLineAction = maException;
  std::int32_t MaxLineLength = 16384;
  bool IsOpen() const { return isOpen_; }
  std::int32_t ReadTimeout = TimeoutDefault;
  std::int32_t RecvBufferSize = 32768;
  std::int32_t SendBufferSize = 32768;

 protected:
  explicit TIdIOHandler(TComponent* owner) : TIdComponent(owner) {}
  void Notification(TComponent* component, TOperation operation) override;

 private:
  std::string destination_;
  std::string host_;
  std::int32_t port_ = 0;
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

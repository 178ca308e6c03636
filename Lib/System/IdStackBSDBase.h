// The part of the socket stack that every BSD-style socket interface shares
// (POSIX sockets and Winsock alike): socket creation, receive and send on top
// of a small set of raw operations that each platform's stack fills in, and
// the conversion between address texts and address bytes.
//
// This header names no operating-system type or constant; the platform's
// stack unit supplies the values (address families, option levels) through
// IPVersionFamily and Options().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "IdStack.h"

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
using TIdAddressBytes = std::vector<std::uint8_t>;

// The platform's address family for an IP version (AF_INET, AF_INET6: 2 and
// 10 on Linux, 2 and 23 on Windows). Raises EIdIPVersionUnsupported for any
// other version. Defined by the platform's stack unit.
int IPVersionFamily(TIdIPVersion ipVersion);

class TIdStackBSDBase : public TIdStack {
 public:
  // Every construction makes the new object the SharedBSDStack.
  TIdStackBSDBase();
  // Clears SharedBSDStack when it still names this object.
  ~TIdStackBSDBase() override;

  // The base texts, plus "Host not found." for 11001, which both platforms
  // map a name that does not resolve onto.
  std::string SocketErrorMessage(int code) override;

  // A socket of the family of `ipVersion`; a failure raises the last socket
  // error, an unknown version EIdIPVersionUnsupported.
  TIdStackSocketHandle CreateSocket(int socketType, int protocol, TIdIPVersion ipVersion,
                                    bool overlapped) override;
  void Close(TIdStackSocketHandle handle) override;
  // Bytes received (0 when the peer has closed); a failure raises, so -1 is
  // never returned.
  int Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) override;
  // Bytes sent; a failure raises.
  int Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) override;

  // The raw operations: one operating-system call each. Those that return
  // "OS result" hand back the call's own result, -1 on failure with the last
  // socket error set; the others pass their result through CheckSocketResult.
  virtual int RawClose(TIdStackSocketHandle handle) = 0;  // OS result
  virtual int RawReceive(TIdStackSocketHandle handle, void* buffer, int length,
                         int flags) = 0;  // OS result
  virtual int RawSend(TIdStackSocketHandle handle, const void* buffer, int length,
                      int flags) = 0;  // raises on failure
  virtual int RawShutdown(TIdStackSocketHandle handle, int how) = 0;  // OS result
  virtual int RawSetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                           int length) = 0;  // raises on failure
  // `length` is the buffer's size on entry and the value's size on return.
  virtual int RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                           int& length) = 0;  // raises on failure
  // The new socket, or Id_INVALID_SOCKET with the last socket error set.
  virtual TIdStackSocketHandle RawSocket(int family, int socketType, int protocol,
                                         bool overlapped) = 0;
  // False for 0; true for -1 when the last socket error is 10035 and for
  // every result other than -1 and 0; -1 with any other error raises it.
  virtual bool IsWouldBlock(int result);

  // "a.b.c.d" for 4 bytes with Id_IPv4; eight upper-case hexadecimal groups
  // without leading zeros, joined by ":" and never shortened, for 16 bytes
  // with Id_IPv6. Another version, or fewer bytes than the version needs,
  // raises EIdIPVersionUnsupported.
  std::string AddressToText(std::span<const std::uint8_t> bytes, TIdIPVersion ipVersion);
  // The 4 or 16 bytes of an address text. IPv4 parts follow the integer
  // syntax of TextToInt (a bad or missing part raises EConvertError, text
  // after the fourth part is ignored); a bad IPv6 text raises
  // EIdInvalidIPv6Address; another version EIdIPVersionUnsupported.
  TIdAddressBytes TextToAddress(const std::string& text, TIdIPVersion ipVersion);
};

// The stack most recently constructed, whose result checks the socket sets
// use; null when none exists. In this system it is the same object as
// SharedStack.
extern TIdStackBSDBase* SharedBSDStack;

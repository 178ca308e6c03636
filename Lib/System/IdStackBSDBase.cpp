#include "IdStackBSDBase.h"

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

TIdStackBSDBase* SharedBSDStack = nullptr;

TIdStackBSDBase::TIdStackBSDBase() { SharedBSDStack = this; }

TIdStackBSDBase::~TIdStackBSDBase() {
  // A socket set that fails after the stack is gone must not reach a
  // destroyed object.
  if (SharedBSDStack == this) SharedBSDStack = nullptr;
}

std::string TIdStackBSDBase::SocketErrorMessage(int code) {
  if (code == IdSocketErrors::WSAHOST_NOT_FOUND) {
    return FormatEnglish(texts::RSSocketError, {code, texts::RSStackHOST_NOT_FOUND});
  }
  return TIdStack::SocketErrorMessage(code);
}

TIdStackSocketHandle TIdStackBSDBase::CreateSocket(int socketType, int protocol,
                                                   TIdIPVersion ipVersion, bool overlapped) {
  const int family = IPVersionFamily(ipVersion);
  const TIdStackSocketHandle handle = RawSocket(family, socketType, protocol, overlapped);
  if (handle == Id_INVALID_SOCKET) ThrowLastSocketError();
  return handle;
}

void TIdStackBSDBase::Close(TIdStackSocketHandle handle) { RawClose(handle); }

int TIdStackBSDBase::Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) {
  return CheckSocketResult(RawReceive(handle, buffer, length, 0));
}

int TIdStackBSDBase::Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) {
  return RawSend(handle, buffer, length, 0);
}

bool TIdStackBSDBase::IsWouldBlock(int result) {
  return CheckSocketResult(result, {IdSocketErrors::WSAEWOULDBLOCK}) != 0;
}

std::string TIdStackBSDBase::AddressToText(std::span<const std::uint8_t> bytes,
                                           TIdIPVersion ipVersion) {
  std::string text;
  switch (ipVersion) {
    case Id_IPv4:
      if (bytes.size() < 4) break;
      for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(bytes[i]);
      }
      return text;
    case Id_IPv6:
      if (bytes.size() < 16) break;
      for (std::size_t i = 0; i < 16; i += 2) {
        // The bytes are in network order: the first is the high byte of the
        // group on every host.
        const unsigned group = (static_cast<unsigned>(bytes[i]) << 8) | bytes[i + 1];
        if (i > 0) text += ':';
        text += FormatText("%X", {group});
      }
      return text;
  }
  ThrowIPVersionUnsupported();
}

TIdAddressBytes TIdStackBSDBase::TextToAddress(const std::string& text, TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4: {
      TIdAddressBytes bytes(4);
      std::string rest = text;
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(TextToInt(TakeToken(rest, ".")));
      return bytes;
    }
    case Id_IPv6: {
      IPv6Words words{};
      IPv6TextToWords(text, words);
      TIdAddressBytes bytes(16);
      for (std::size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
      }
      return bytes;
    }
  }
  ThrowIPVersionUnsupported();
}

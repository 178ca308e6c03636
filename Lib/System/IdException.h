// The exception family of the connection library, rooted at EIdException.
// Every failure the library raises is one of these (or a run-time EConvertError
// or EOSError), and each carries exactly one message text.
#pragma once

#include <string>
#include <string_view>

#include "Rtl/RtlException.h"

// Catching this type takes in the whole family, so a handler for a narrower type has to stand
// before it.
VANTICK_EXCEPTION_CLASS(EIdException, Exception);

// A graceful close sits under the silent branch, apart from the socket errors: a handler for
// EIdSocketError does not see it, one for EIdSilentException or EIdException does.
VANTICK_EXCEPTION_CLASS(EIdSilentException, EIdException);
VANTICK_EXCEPTION_CLASS(EIdConnClosedGracefully, EIdSilentException);

// Failures of a socket handle, among them the three that TIdSocketHandle::Bind raises. This branch
// is separate from EIdSocketErrorBase, so these carry no ErrorCode().
VANTICK_EXCEPTION_CLASS(EIdSocketHandleError, EIdException);
VANTICK_EXCEPTION_CLASS(EIdPackageSizeTooBig, EIdSocketHandleError);
VANTICK_EXCEPTION_CLASS(EIdNotAllBytesSent, EIdSocketHandleError);
VANTICK_EXCEPTION_CLASS(EIdCouldNotBindSocket, EIdSocketHandleError);
VANTICK_EXCEPTION_CLASS(EIdCanNotBindPortInRange, EIdSocketHandleError);
VANTICK_EXCEPTION_CLASS(EIdInvalidPortRange, EIdSocketHandleError);
VANTICK_EXCEPTION_CLASS(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

VANTICK_EXCEPTION_CLASS(EIdInvalidIPv6Address, EIdException);
VANTICK_EXCEPTION_CLASS(EIdIPv6Unavailable, EIdException);
VANTICK_EXCEPTION_CLASS(EIdInvalidServiceName, EIdException);

// Failures of the socket stack as a whole. A failed single socket call is an EIdSocketError, which
// is not derived from this type.
VANTICK_EXCEPTION_CLASS(EIdStackError, EIdException);
VANTICK_EXCEPTION_CLASS(EIdStackInitializationFailed, EIdStackError);
VANTICK_EXCEPTION_CLASS(EIdStackSetSizeExceeded, EIdStackError);
VANTICK_EXCEPTION_CLASS(EIdIPVersionUnsupported, EIdStackError);

// A failed socket call: the Winsock error number and the finished two-line
// message "Socket Error # <code>" CR LF <text>.
class EIdSocketErrorBase : public EIdException {
 public:
  // Leaves the code at 0, so an ErrorCode() of 0 means that no number was given.
  explicit EIdSocketErrorBase(std::string message = {}) : EIdException(std::move(message)) {}
  // CreateWithCode.
  EIdSocketErrorBase(int errorCode, std::string message)
      : EIdException(std::move(message)), errorCode_(errorCode) {}

  int ErrorCode() const noexcept { return errorCode_; }

 private:
  int errorCode_ = 0;
};
// EIdNotASocket derives from EIdSocketError, so code that treats it differently must catch it
// first.
VANTICK_EXCEPTION_CLASS(EIdSocketError, EIdSocketErrorBase);
VANTICK_EXCEPTION_CLASS(EIdNotASocket, EIdSocketError);

// TIdTCPClientCustom raises this one, EIdPortRequired and EIdHostRequired before it makes a
// handler. The last two are raised there with an empty message, so the type alone tells what is
// missing.
VANTICK_EXCEPTION_CLASS(EIdAlreadyConnected, EIdException);
VANTICK_EXCEPTION_CLASS(EIdClosedSocket, EIdException);
VANTICK_EXCEPTION_CLASS(EIdReadTimeout, EIdException);
VANTICK_EXCEPTION_CLASS(EIdPortRequired, EIdException);
VANTICK_EXCEPTION_CLASS(EIdHostRequired, EIdException);
VANTICK_EXCEPTION_CLASS(EIdTCPConnectionError, EIdException);
// Raised by ContinueConnect when no connect is under way.
VANTICK_EXCEPTION_CLASS(EIdNotConnected, EIdException);
VANTICK_EXCEPTION_CLASS(EIdConnectTimeout, EIdException);
VANTICK_EXCEPTION_CLASS(EIdConnectException, EIdException);

// A failure to load, start or bind the system's socket library. The message
// is the title, then ": " and the system's text for the code, unless the
// code is 0.
class EIdWinsockStubErrorBase : public EIdException {
 public:
  using EIdException::EIdException;

  int OSErrorCode() const noexcept { return osErrorCode_; }
  // Filled only by Compose with a code other than 0; empty for an error made from a plain message.
  const std::string& OSErrorText() const noexcept { return osErrorText_; }
  const std::string& Title() const noexcept { return title_; }

 protected:
  // Sets the title, the code and the message together. With the title "Load failed" and a code
  // other than 0, the message is "Load failed: " and the system's text; with code 0 it is just
  // "Load failed".
  void Compose(int osErrorCode, std::string_view titleFormat, FormatArgs titleArgs);

 private:
  int osErrorCode_ = 0;
  std::string osErrorText_;
  std::string title_;
};

class EIdWinsockStubError : public EIdWinsockStubErrorBase {
 public:
  using EIdWinsockStubErrorBase::EIdWinsockStubErrorBase;
  // Has to be kept equal to the class name by hand, because this class is written out in full.
  const char* ClassName() const noexcept override { return "EIdWinsockStubError"; }
  static EIdWinsockStubError Create(std::string message) {
    return EIdWinsockStubError(std::move(message));
  }
  // Formats the message only: the title stays empty and the code 0, unlike with CreateWithTitle.
  static EIdWinsockStubError CreateFormatted(std::string_view format, FormatArgs args) {
    return EIdWinsockStubError(FormatText(format, args));
  }
  static EIdWinsockStubError CreateWithTitle(int osErrorCode, std::string_view titleFormat,
                                             FormatArgs titleArgs) {
    // Starts without a message; Compose then supplies it along with the parts, which no
    // constructor here takes.
    EIdWinsockStubError error;
    error.Compose(osErrorCode, titleFormat, titleArgs);
    return error;
  }
  // Throws at once, while the Create functions return the exception for the caller to throw.
  [[noreturn]] static void RaiseWithMessage(std::string message) {
    throw EIdWinsockStubError(std::move(message));
  }
};

// The family members that only facilities outside this tool raise; declared
// so that the vocabulary is complete and handlers can name them.
VANTICK_EXCEPTION_CLASS(EIdReadLnMaxLineLengthExceeded, EIdException);
VANTICK_EXCEPTION_CLASS(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
VANTICK_EXCEPTION_CLASS(EIdMaxCaptureLineExceeded, EIdException);
VANTICK_EXCEPTION_CLASS(EIdNotEnoughDataInBuffer, EIdException);
VANTICK_EXCEPTION_CLASS(EIdTooMuchDataInBuffer, EIdException);
VANTICK_EXCEPTION_CLASS(EIdInterceptCircularLink, EIdException);
// Also the base of the two stream errors further down, so catching it covers them.
VANTICK_EXCEPTION_CLASS(EIdIOHandler, EIdException);
VANTICK_EXCEPTION_CLASS(EIdTransparentProxyCantBind, EIdException);
VANTICK_EXCEPTION_CLASS(EIdTransparentProxyCircularLink, EIdException);
VANTICK_EXCEPTION_CLASS(EIdTransparentProxyUDPNotSupported, EIdException);
VANTICK_EXCEPTION_CLASS(EIdReplyError, EIdException);
VANTICK_EXCEPTION_CLASS(EIdSocksError, EIdException);
VANTICK_EXCEPTION_CLASS(EIdSocksUDPNotSupportedBySOCKSVersion, EIdException);
// This and the next two derive from EIdTCPConnectionError, so a handler for connection errors
// takes them as well.
VANTICK_EXCEPTION_CLASS(EIdObjectTypeNotSupported, EIdTCPConnectionError);
VANTICK_EXCEPTION_CLASS(EIdNoDataToRead, EIdTCPConnectionError);
VANTICK_EXCEPTION_CLASS(EIdFileNotFound, EIdTCPConnectionError);
VANTICK_EXCEPTION_CLASS(EIdIOHandlerRequiresLargeStream, EIdIOHandler);
VANTICK_EXCEPTION_CLASS(EIdIOHandlerStreamDataTooLarge, EIdIOHandler);
// From here to EIdSocksServerAddressError the types share EIdSocksError as their direct base, so
// one handler covers them. EIdSocksUDPNotSupportedBySOCKSVersion above is outside that branch.
VANTICK_EXCEPTION_CLASS(EIdSocksRequestFailed, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksRequestServerFailed, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksRequestIdentFailed, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksUnknownError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerRespondError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksAuthMethodError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksAuthError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerGeneralError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerPermissionError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerNetUnreachableError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerHostUnreachableError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerConnectionRefusedError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerTTLExpiredError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerCommandError, EIdSocksError);
VANTICK_EXCEPTION_CLASS(EIdSocksServerAddressError, EIdSocksError);

// Adds the numeric reply code to a reply error. The inherited constructors leave it at 0; only the
// constructor with a code sets it, and nothing changes it afterwards.
class EIdReplyRFCErrorBase : public EIdReplyError {
 public:
  using EIdReplyError::EIdReplyError;
  EIdReplyRFCErrorBase(int replyCode, std::string message)
      : EIdReplyError(std::move(message)), replyCode_(replyCode) {}
  int ReplyErrorCode() const noexcept { return replyCode_; }

 private:
  int replyCode_ = 0;
};
// The concrete type to raise and catch; the base above holds the code, as EIdSocketErrorBase does
// for EIdSocketError.
VANTICK_EXCEPTION_CLASS(EIdReplyRFCError, EIdReplyRFCErrorBase);

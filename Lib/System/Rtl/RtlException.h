// The run-time layer's exception root and its two members that this system
// can meet: EConvertError (a text that is not a number) and EOSError (a
// failed operating-system call).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "Rtl/RtlFormat.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : message_(std::move(message)) {}

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

  // The class name that the report of an escaped failure prints.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class that adds no data: it takes its base's
// constructors, names itself, and gets the class-level Create,
// CreateFormatted and RaiseWithMessage, each of which makes an object of
// exactly this class.
#define VANTICK_EXCEPTION_CLASS(Name, Base)                                      \
  class Name : public Base {                                                     \
   public:                                                                       \
    using Base::Base;                                                            \
    const char* ClassName() const noexcept override { return #Name; }            \
    static Name Create(std::string message) { return Name(std::move(message)); } \
    static Name CreateFormatted(std::string_view format, FormatArgs args) {      \
      return Name(FormatText(format, args));                                     \
    }                                                                            \
    [[noreturn]] static void RaiseWithMessage(std::string message) {             \
      throw Name(std::move(message));                                            \
    }                                                                            \
  }

VANTICK_EXCEPTION_CLASS(EConvertError, Exception);
VANTICK_EXCEPTION_CLASS(EAssertionFailed, Exception);
VANTICK_EXCEPTION_CLASS(EThread, Exception);

class EOSError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EOSError"; }

  int ErrorCode() const noexcept { return errorCode_; }

  // The run-time library's report of a failed OS call: "System Error.  Code:
  // %d." with the system's text on a second line, or a fixed text for 0.
  static EOSError ForCode(int code);
  [[noreturn]] static void RaiseLastOSError();

 private:
  int errorCode_ = 0;
};

// The failure of an internal consistency check, naming its unit and line.
[[noreturn]] void RaiseAssertion(std::string_view unit, int line);

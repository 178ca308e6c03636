/*
 * Builds and throws the operating-system error and assertion exceptions from resource texts.
 */
#include "Rtl/RtlException.h"

#include "IdResourceStrings.h"
#include "Rtl/RtlSystemError.h"

EOSError EOSError::ForCode(int code) {
  EOSError error(code == 0 ? std::string(vantick::texts::RSUnkOSError)
                           : FormatText(vantick::texts::RSOSError, {code, SystemErrorText(code)}));
  // The constructor sets only the text; without this, ErrorCode() stays 0.
  error.errorCode_ = code;
  return error;
}

// Reads the code before formatting can disturb it.
void EOSError::RaiseLastOSError() { throw ForCode(LastOSErrorCode()); }

void RaiseAssertion(std::string_view unit, int line) {
  EAssertionFailed::RaiseWithMessage(FormatText(vantick::texts::RSAssertionFailed, {unit, line}));
}

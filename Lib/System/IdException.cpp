/*
 * Builds the message of a socket-library failure from a title and a system error code, and keeps
 * the parts readable separately.
 */
#include "IdException.h"

#include "Rtl/RtlSystemError.h"

void EIdWinsockStubErrorBase::Compose(int osErrorCode, std::string_view titleFormat,
                                      FormatArgs titleArgs) {
  title_ = FormatText(titleFormat, titleArgs);
  osErrorCode_ = osErrorCode;
  if (osErrorCode == 0) {
    SetMessage(title_);
    return;
  }
  osErrorText_ = SystemErrorText(osErrorCode);
  SetMessage(title_ + ": " + osErrorText_);
}

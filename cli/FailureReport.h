// The report of a failure that escapes the driver.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vantick::cli {

// "Exception <class> in module <module> at <offset>." and, on the next line,
// the message with a full stop added unless it is empty or already ends in
// one; the text ends with a line end. The offset is eight upper-case
// hexadecimal digits.
std::string FailureReportText(std::string_view className, std::string_view moduleName,
                              std::uint32_t codeOffset, std::string_view message);

// Writes the report of `failure` to standard error, followed by one empty
// line, and gives the exit code 1. `codeAddress` is a code address of the
// place that let the failure escape.
int ReportEscapedFailure(const std::exception& failure, std::uintptr_t codeAddress);

}  // namespace vantick::cli

#include "FailureReport.h"

#include <typeinfo>

#include "Console.h"
#include "ToolTexts.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlFormat.h"

namespace vantick::cli {

std::string FailureReportText(std::string_view className, std::string_view moduleName,
                              std::uint32_t codeOffset, std::string_view message) {
  const bool needsFullStop = !message.empty() && !message.ends_with(texts::RSProbeFullStop);
  return FormatText(texts::RSProbeFailureReport,
                    {className, moduleName, static_cast<unsigned long long>(codeOffset), message,
                     needsFullStop ? texts::RSProbeFullStop : std::string_view()});
}

int ReportEscapedFailure(const std::exception& failure, std::uintptr_t codeAddress) {
  // Every line of standard output has already been handed to the system, so
  // nothing is pending there that could end up after the report.
  const auto* known = dynamic_cast<const Exception*>(&failure);
  const std::string className = known ? std::string(known->ClassName()) : console::NativeClassName(typeid(failure));
  const std::string_view message = known ? std::string_view(known->Message()) : std::string_view(failure.what());
  console::WriteErrorLine(
      FailureReportText(className, console::ModuleFileName(), console::CodeOffset(codeAddress), message));
  return 1;
}

}  // namespace vantick::cli

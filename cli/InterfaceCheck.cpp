/*
 * Asks the shared stack about a network interface and turns its answer into a message, or nullopt
 * when it is available.
 */
#include "InterfaceCheck.h"

#include "IdStack.h"
#include "Rtl/RtlFormat.h"
#include "TargetLookup.h"
#include "ToolTexts.h"

namespace vantick::cli {

std::optional<std::string> InterfaceProblem(const std::string& name) {
  const SharedStackHold stack;
  switch (SharedStack->CheckInterface(name)) {
    case TIdInterfaceBinding::Available: return std::nullopt;
    case TIdInterfaceBinding::NoSuchInterface: return FormatText(texts::RSOptionsNoSuchInterface, {name});
    case TIdInterfaceBinding::NotSupported: return std::string(texts::RSOptionsInterfaceUnsupported);
  }
  // Reached only by a value outside the cases above, which counts as no problem.
  return std::nullopt;
}

}  // namespace vantick::cli

// Writing Destination of the socket handler: the text splits at its last
// ":" into Host and the port text, read with TextToIntDef (at most 255
// characters) and DefaultPort for a text that is no number; a text without
// ":" changes nothing. Reading Destination back and writing it again keeps
// Host and Port.
//
// Input: two bytes of DefaultPort, then the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "IdGlobal.h"
#include "IdIOHandlerStack.h"

namespace {

using vantick::fuzz::Require;

const std::string kHostBefore = "host.before";
constexpr std::int32_t kPortBefore = 4321;

TIdIOHandlerStack* gHandler = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gHandler = TIdIOHandlerStack::Create().release();  // lives for the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t defaultPort = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view view = vantick::fuzz::AsText(data + 2, size - 2);
  const std::string text(view);

  TIdIOHandlerStack& handler = *gHandler;
  handler.DefaultPort = defaultPort;
  handler.SetHost(kHostBefore);
  handler.SetPort(kPortBefore);
  handler.SetDestination(text);

  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    Require(handler.Host() == kHostBefore && handler.Port() == kPortBefore,
            "a text without a colon changed the handler", view);
    return 0;
  }
  const std::string host = text.substr(0, colon);
  const std::int32_t port = TextToIntDef(text.substr(colon + 1, 255), defaultPort);
  Require(handler.Host() == host, "Host is not the text before the last colon", view);
  Require(handler.Port() == port, "Port is not the number after the last colon", view);

  const std::string destination = handler.Destination();
  if (port > 0 && port != defaultPort) {
    Require(destination == host + ":" + std::to_string(port), "Destination does not join host and port", view);
    handler.SetDestination(destination);
    Require(handler.Host() == host && handler.Port() == port, "Destination does not read back", view);
  } else {
    Require(destination == host, "Destination shows a port that it should leave out", view);
  }
  return 0;
}

// The civetweb candidate, with its defaults: worker threads that each serve
// one connection at a time.
#include <civetweb.h>

#include <cstring>
#include <string>
#include <thread>

#include "HttpLibraryServers.h"

namespace {

const std::string kAnswer = vantick::bench::ProbeLikeAnswer();

// Head and body in one write, so that no small segment waits for a delayed
// acknowledgement.
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                              std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer;

int Probe(mg_connection* connection, void*) {
  mg_write(connection, kResponse.data(), kResponse.size());
  return 200;
}

}  // namespace

int main(int, char** argv) {
  mg_init_library(0);
  const char* options[] = {"listening_ports", "127.0.0.1:0", "enable_keep_alive", "yes", nullptr};
  mg_callbacks callbacks{};
  mg_context* context = mg_start(&callbacks, nullptr, options);
  if (context == nullptr) return 1;
  mg_set_request_handler(context, "/probe", Probe, nullptr);
  mg_server_port ports[1]{};
  if (mg_get_server_ports(context, 1, ports) < 1) return 1;
  vantick::bench::WritePort(argv[1], ports[0].port);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

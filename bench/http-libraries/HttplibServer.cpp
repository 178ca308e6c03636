// The cpp-httplib candidate, with its defaults: a pool of worker threads,
// each serving one connection at a time with blocking I/O.
#include <httplib.h>

#include "HttpLibraryServers.h"

int main(int, char** argv) {
  const std::string answer = vantick::bench::ProbeLikeAnswer();
  httplib::Server server;
  server.Get("/probe", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer, "text/plain; version=0.0.4");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  vantick::bench::WritePort(argv[1], port);
  server.listen_after_bind();
}

// The TLS servers that the tls-peers fixture starts beside a test (`openssl
// s_server` listeners on 127.0.0.1, with certificates it made): CTest
// passes their folder in VANTICK_TLS_PEERS, and its file "peers" names the
// authority's file, a port per leaf (valid, expired, other, selfsigned,
// greeter) and each leaf's notAfter ("valid.not_after").
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace vantick::testing {

struct FixturePeers {
  std::string caFile;
  std::map<std::string, std::string> ports;
  // Seconds since the epoch, by leaf.
  std::map<std::string, std::int64_t> notAfter;
  std::string problem;  // why the fixture's file could not be read
};

inline const FixturePeers& Peers() {
  static const FixturePeers peers = [] {
    FixturePeers read;
    const char* folder = std::getenv("VANTICK_TLS_PEERS");
    if (folder == nullptr || *folder == '\0') {
      read.problem = "VANTICK_TLS_PEERS is not set: run the test through ctest, whose tls_peers fixture starts the servers";
      return read;
    }
    std::ifstream file(std::string(folder) + "/peers");
    if (!file) read.problem = std::string("cannot read ") + folder + "/peers";
    constexpr std::string_view kNotAfter = ".not_after";
    for (std::string line; std::getline(file, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (key == "ca") {
        read.caFile = value;
      } else if (key.ends_with(kNotAfter)) {
        read.notAfter[key.substr(0, key.size() - kNotAfter.size())] = std::stoll(value);
      } else {
        read.ports[key] = value;
      }
    }
    return read;
  }();
  return peers;
}

}  // namespace vantick::testing

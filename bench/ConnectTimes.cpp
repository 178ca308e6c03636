// The connect times that vantick reports, to the nanosecond, for
// bench/compare to set against the kernel's handshake. It connects exactly as
// the tool does (a client, a limit of 2000 ms unless told otherwise,
// Connect, the connected check, Disconnect) and writes per probe
//   reply <local port> <ConnectDuration ns> <ns around Connect>
//   failure <ns around Connect> <first line of the message>
//
//   vantick_connect_times <IPv4 address> <port> <probes> <spacing ms> [<limit ms>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "IdTCPClient.h"
#include "Rtl/RtlException.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: vantick_connect_times <IPv4 address> <port> <probes> <spacing ms> [<limit ms>]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const int probes = std::atoi(argv[3]);
  const auto spacing = std::chrono::milliseconds(std::atoi(argv[4]));
  const std::int32_t limit = argc == 6 ? std::atoi(argv[5]) : 2000;
  auto client = TIdTCPClient::Create();
  client->SetHost(argv[1]);
  client->SetPort(std::atoi(argv[2]));
  for (int i = 0; i < probes; ++i) {
    const auto start = Clock::now();
    try {
      client->SetConnectTimeout(limit);
      client->Connect();
      const auto around = Clock::now() - start;
      std::printf("reply %u %lld %lld\n", static_cast<unsigned>(client->SocketHandler()->SocketHandle()->Port),
                  static_cast<long long>(client->ConnectDuration().count()),
                  static_cast<long long>(std::chrono::nanoseconds(around).count()));
      client->IsConnected();
      client->Disconnect();
    } catch (const Exception& failure) {
      const auto around = Clock::now() - start;
      const std::string message = failure.Message();
      std::printf("failure %lld %s\n", static_cast<long long>(std::chrono::nanoseconds(around).count()),
                  message.substr(0, message.find_first_of("\r\n")).c_str());
    }
    std::fflush(stdout);
    std::this_thread::sleep_until(start + spacing);
  }
  return 0;
}

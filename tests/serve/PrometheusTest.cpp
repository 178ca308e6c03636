// A real Prometheus, from Debian's package, scrapes the built tool's /probe
// with the usual relabelling for two targets, a listener and a refused
// port, every second; its query API must then give probe_success 1 and 0.
// Its configuration and storage live in the build folder, and everything
// listens on loopback ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "BackgroundProcess.h"
#include "HttpTestClient.h"
#include "LoopbackPeers.h"

namespace {

using namespace vantick::testing;
using namespace std::chrono_literals;

std::string Encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

// The value of an instant query that gives one sample, as its text; empty
// while there is none.
std::string QueryOne(std::uint16_t prometheusPort, const std::string& query) {
  const HttpAnswer answer = Get(prometheusPort, "/api/v1/query?query=" + Encode(query));
  if (answer.status != 200) return {};
  const std::regex sample("\"result\":\\[\\{\"metric\":\\{[^}]*\\},\"value\":\\[[0-9.e+]+,\"([^\"]+)\"\\]\\}\\]");
  std::smatch match;
  return std::regex_search(answer.body, match, sample) ? match[1].str() : std::string();
}

TEST(RealPrometheus, ScrapesProbesOfAListenerAndARefusedPort) {
  const std::filesystem::path work = PROMETHEUS_TEST_DIRECTORY;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "storage");

  LoopbackPeer listener(PeerBehaviour::Silent);
  RefusedPort refused;
  const std::string listenerTarget = "127.0.0.1:" + std::to_string(listener.Port());
  const std::string refusedTarget = "127.0.0.1:" + std::to_string(refused.Port());

  const std::string vantickOutput = (work / "vantick.out").string();
  BackgroundProcess vantick(VANTICK_BINARY, {"--serve", "127.0.0.1:0", "-v"}, vantickOutput);
  std::smatch match;
  const std::regex serving("Serving Prometheus probes on http://127\\.0\\.0\\.1:([0-9]+)/");
  std::string vantickText;
  for (int i = 0; i < 400 && !std::regex_search(vantickText, match, serving); ++i) {
    std::this_thread::sleep_for(50ms);
    vantickText = ReadFileText(vantickOutput);
  }
  ASSERT_TRUE(std::regex_search(vantickText, match, serving)) << vantickText;
  const std::string vantickAddress = "127.0.0.1:" + match[1].str();

  // The usual relabelling: the target becomes the probe's parameter and the
  // instance label, and the scrape goes to the prober.
  const std::filesystem::path config = work / "prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: vantick\n"
                           "    metrics_path: /probe\n"
                           "    static_configs:\n"
                           "      - targets: ['" << listenerTarget << "', '" << refusedTarget << "']\n"
                           "    relabel_configs:\n"
                           "      - source_labels: [__address__]\n"
                           "        target_label: __param_target\n"
                           "      - source_labels: [__param_target]\n"
                           "        target_label: instance\n"
                           "      - target_label: __address__\n"
                           "        replacement: " << vantickAddress << "\n";

  // Prometheus cannot be told to let the system choose its port; a port
  // that another program takes first is tried again with another.
  std::optional<BackgroundProcess> prometheus;
  std::uint16_t prometheusPort = 0;
  const std::string prometheusOutput = (work / "prometheus.out").string();
  for (int attempt = 0; attempt < 3 && !prometheus; ++attempt) {
    prometheusPort = UnusedLoopbackPort();
    prometheus.emplace(PROMETHEUS_BINARY,
                       std::vector<std::string>{"--config.file=" + config.string(),
                                                "--storage.tsdb.path=" + (work / "storage").string(),
                                                "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                       prometheusOutput);
    bool ready = false;
    for (int i = 0; i < 300 && prometheus->Running() && !ready; ++i) {
      std::this_thread::sleep_for(100ms);
      ready = Get(prometheusPort, "/-/ready").status == 200;
    }
    if (!ready) prometheus.reset();
  }
  ASSERT_TRUE(prometheus) << ReadFileText(prometheusOutput);

  std::string up;
  std::string down;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && (up.empty() || down.empty())) {
    std::this_thread::sleep_for(500ms);
    up = QueryOne(prometheusPort, "probe_success{instance=\"" + listenerTarget + "\"}");
    down = QueryOne(prometheusPort, "probe_success{instance=\"" + refusedTarget + "\"}");
  }
  EXPECT_EQ(up, "1") << ReadFileText(prometheusOutput);
  EXPECT_EQ(down, "0");
  EXPECT_EQ(QueryOne(prometheusPort, "probe_socket_error_code{instance=\"" + refusedTarget + "\"}"), "10061");
  EXPECT_EQ(QueryOne(prometheusPort, "up{instance=\"" + refusedTarget + "\"}"), "1");

  EXPECT_EQ(prometheus->Stop(), 0) << ReadFileText(prometheusOutput);
  EXPECT_EQ(vantick.Stop(), 0);
  vantickText = ReadFileText(vantickOutput);
  // Each scrape is a request in the log, with Prometheus's scrape limit
  // honoured; the last line is the tool's own end.
  EXPECT_NE(vantickText.find("\"GET /probe?target=" + Encode(listenerTarget)), std::string::npos) << vantickText;
  EXPECT_TRUE(vantickText.ends_with("\nBYE\n")) << vantickText;
}

}  // namespace

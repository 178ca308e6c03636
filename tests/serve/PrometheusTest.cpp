// A real Prometheus, from Debian's package, scrapes the built tool: /probe
// with the usual relabelling, and the /metrics of the continuous prober,
// whose histograms its query API then reads as a user's queries do, for a
// loopback listener and for a peer whose first SYN is always dropped. Each
// test's configuration and storage live in a folder of its own below the
// build folder (so that the tests can run side by side), and everything
// listens on loopback ports.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "BackgroundProcess.h"
#include "HttpTestClient.h"
#include "LoopbackPeers.h"
#include "ProcessRunner.h"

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

// The samples of a range query of one series, oldest first: (Prometheus's
// timestamp in seconds, value).
std::vector<std::pair<double, double>> QueryRange(std::uint16_t prometheusPort, const std::string& selector,
                                                  const std::string& range) {
  const HttpAnswer answer = Get(prometheusPort, "/api/v1/query?query=" + Encode(selector + "[" + range + "]"));
  std::vector<std::pair<double, double>> samples;
  if (answer.status != 200) return samples;
  const std::regex sample("\\[([0-9.e+]+),\"([0-9.e+]+)\"\\]");
  for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), sample); it != std::sregex_iterator();
       ++it) {
    samples.emplace_back(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
  }
  return samples;
}

// This test's own folder below the build folder, empty, with a storage
// folder for Prometheus.
std::filesystem::path FreshTestFolder() {
  const char* testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::filesystem::path work = std::filesystem::path(PROMETHEUS_TEST_DIRECTORY) / testName;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "storage");
  return work;
}

// Waits up to 20 s for `pattern` in a background program's output, looking
// every 10 ms; the match, empty when it did not come.
std::smatch WaitForOutput(const std::string& outputFile, const std::regex& pattern, std::string& text) {
  std::smatch match;
  for (int i = 0; i < 2000; ++i) {
    text = ReadFileText(outputFile);
    if (std::regex_search(text, match, pattern)) return match;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Prometheus with work/prometheus.yml, ready to answer queries, in
// `prometheus`; its port. Prometheus cannot be told to let the system choose its port; a port
// that another program takes first is tried again with another.
std::uint16_t StartPrometheus(const std::filesystem::path& work, std::optional<BackgroundProcess>& prometheus) {
  std::uint16_t prometheusPort = 0;
  const std::string prometheusOutput = (work / "prometheus.out").string();
  for (int attempt = 0; attempt < 3 && !prometheus; ++attempt) {
    prometheusPort = UnusedLoopbackPort();
    prometheus.emplace(PROMETHEUS_BINARY,
                       std::vector<std::string>{"--config.file=" + (work / "prometheus.yml").string(),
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
  return prometheusPort;
}

// A job that scrapes vantick's own /metrics every second; the targets'
// labels are vantick's, as in contrib/prometheus.
void WriteMetricsScrapeConfig(const std::filesystem::path& work, const std::string& vantickAddress) {
  std::ofstream(work / "prometheus.yml") << "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "  scrape_timeout: 1s\n"
                                            "scrape_configs:\n"
                                            "  - job_name: vantick\n"
                                            "    honor_labels: true\n"
                                            "    static_configs:\n"
                                            "      - targets: ['" << vantickAddress << "']\n";
}

// `vantick --serve 127.0.0.1:0 --targets` with one target and `options`;
// the serving line and the probing line have come when it returns.
struct WatchingVantick {
  std::string outputFile;
  std::optional<BackgroundProcess> process;
  std::uint16_t port = 0;
  // When the probing line came: the first probe started a little before.
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point startedWall;
  std::string text;

  WatchingVantick(const std::filesystem::path& work, const std::string& target, std::vector<std::string> options)
      : outputFile((work / "vantick.out").string()) {
    const std::string targetsFile = (work / "targets.json").string();
    std::ofstream(targetsFile) << "[{\"targets\": [\"" << target << "\"]}]\n";
    std::vector<std::string> arguments{"--serve", "127.0.0.1:0", "--targets", targetsFile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    process.emplace(VANTICK_BINARY, arguments, outputFile);
    const std::regex startLines(
        "Serving Prometheus probes on http://127\\.0\\.0\\.1:([0-9]+)/[\\s\\S]*\nProbing 1 targets");
    const std::smatch match = WaitForOutput(outputFile, startLines, text);
    started = std::chrono::steady_clock::now();
    startedWall = std::chrono::system_clock::now();
    if (!match.empty()) port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  }
};

TEST(RealPrometheus, ScrapesProbesOfAListenerAndARefusedPort) {
  const std::filesystem::path work = FreshTestFolder();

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

  std::optional<BackgroundProcess> prometheus;
  const std::uint16_t prometheusPort = StartPrometheus(work, prometheus);
  const std::string prometheusOutput = (work / "prometheus.out").string();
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

// A minute of probes every 0.5 s to a loopback listener: Prometheus's p50
// from the histogram is a loopback connect's, and the reply count is the
// one that the interval gives for the time the tool has run.
TEST(RealPrometheus, AMinuteOfHalfSecondProbesOfAListener) {
  const std::filesystem::path work = FreshTestFolder();
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string target = "127.0.0.1:" + std::to_string(listener.Port());
  WatchingVantick vantick(work, target, {"--probe-interval", "0.5"});
  ASSERT_NE(vantick.port, 0) << vantick.text;
  WriteMetricsScrapeConfig(work, "127.0.0.1:" + std::to_string(vantick.port));
  std::optional<BackgroundProcess> prometheus;
  const std::uint16_t prometheusPort = StartPrometheus(work, prometheus);
  const std::string prometheusOutput = (work / "prometheus.out").string();
  ASSERT_TRUE(prometheus) << ReadFileText(prometheusOutput);

  std::this_thread::sleep_until(vantick.started + 60s);
  const std::string selector = "{target=\"" + target + "\"}";
  const std::string median = QueryOne(
      prometheusPort, "histogram_quantile(0.5, rate(vantick_connect_duration_seconds_bucket" + selector + "[30s]))");
  ASSERT_FALSE(median.empty()) << ReadFileText(prometheusOutput);
  EXPECT_GT(std::stod(median), 0.0);
  EXPECT_LT(std::stod(median), 0.005);

  // One probe at the start, then one each 0.5 s. The start is the moment
  // the probing line was seen, a little after the first probe: the count
  // may then be one above the time's, and a probe may be under way.
  const auto expectedAt = [](double secondsRun) { return std::floor(secondsRun / 0.5) + 1; };
  const std::vector<std::pair<double, double>> scraped =
      QueryRange(prometheusPort, "vantick_probes_total{target=\"" + target + "\",outcome=\"reply\"}", "10s");
  ASSERT_FALSE(scraped.empty());
  const auto [scrapedAt, scrapedReplies] = scraped.back();
  const double startedWall = std::chrono::duration<double>(vantick.startedWall.time_since_epoch()).count();
  EXPECT_NEAR(scrapedReplies, expectedAt(scrapedAt - startedWall), 2.0) << "scraped at " << scrapedAt;

  // The same count straight from the tool, at a time this test knows.
  const HttpAnswer metrics = Get(vantick.port, "/metrics");
  const double secondsRun = std::chrono::duration<double>(metrics.arrived - vantick.started).count();
  ASSERT_EQ(metrics.status, 200) << metrics.Describe();
  std::optional<double> replies;
  for (const auto& [series, value] : ParseExposition(metrics.body)) {
    if (series.starts_with("vantick_probes_total{") && series.find("outcome=\"reply\"") != std::string::npos) {
      replies = value;
    }
  }
  ASSERT_TRUE(replies) << metrics.body;
  EXPECT_NEAR(*replies, expectedAt(secondsRun), 2.0) << "after " << secondsRun << " s";
  EXPECT_GE(*replies, scrapedReplies);

  EXPECT_EQ(prometheus->Stop(), 0) << ReadFileText(prometheusOutput);
  EXPECT_EQ(vantick.process->Stop(), 0);
}

// A peer whose every connection loses its first SYN: each connect waits for
// the kernel's retransmission, about 1 s, and Prometheus's p50 lies in the
// default bucket that holds 1 s. The tool, the peer and Prometheus share a
// network namespace of the test's own, so the drops touch nothing else;
// without the right to make one, or without nft and ip, the test skips.
TEST(RealPrometheus, APeerWhoseFirstSynIsDroppedHasItsMedianInTheOneSecondBucket) {
  for (const char* program : {"/usr/sbin/nft", "/usr/sbin/ip"}) {
    if (::access(program, X_OK) != 0) {
      GTEST_SKIP() << "needs " << program << " (nftables, iproute2); tools/install-deps installs them";
    }
  }
  // This thread, and every process and thread it starts from now on, live
  // in the new namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs a network namespace of its own (unshare: " << std::strerror(errno) << "); run as root";
  }
  const std::filesystem::path work = FreshTestFolder();
  LoopbackPeer listener(PeerBehaviour::Silent);
  const std::string port = std::to_string(listener.Port());
  // Brings the namespace's loopback up, and drops each connection's first
  // SYN to the listener (told apart by the client's port).
  ProcessOptions dropSyns;
  dropSyns.arguments = {"--first", "1", port};
  const ProcessResult dropped = RunProcess(VANTICK_DROP_SYNS, dropSyns);
  ASSERT_EQ(dropped.exitCode, 0) << dropped.Describe();

  const std::string target = "127.0.0.1:" + port;
  WatchingVantick vantick(work, target, {"--probe-interval", "2", "--probe-timeout", "1900"});
  ASSERT_NE(vantick.port, 0) << vantick.text;
  WriteMetricsScrapeConfig(work, "127.0.0.1:" + std::to_string(vantick.port));
  std::optional<BackgroundProcess> prometheus;
  const std::uint16_t prometheusPort = StartPrometheus(work, prometheus);
  const std::string prometheusOutput = (work / "prometheus.out").string();
  ASSERT_TRUE(prometheus) << ReadFileText(prometheusOutput);

  std::this_thread::sleep_until(vantick.started + 45s);
  const std::string selector = "{target=\"" + target + "\"}";
  const std::string median = QueryOne(
      prometheusPort, "histogram_quantile(0.5, rate(vantick_connect_duration_seconds_bucket" + selector + "[30s]))");
  ASSERT_FALSE(median.empty()) << ReadFileText(prometheusOutput);
  EXPECT_GT(std::stod(median), 0.8192);
  EXPECT_LE(std::stod(median), 1.6384);
  // Every probe got its reply, each after one SYN sent again.
  const std::string replies =
      QueryOne(prometheusPort, "vantick_probes_total{target=\"" + target + "\",outcome=\"reply\"}");
  ASSERT_FALSE(replies.empty());
  EXPECT_GE(std::stod(replies), 15);
  EXPECT_EQ(QueryOne(prometheusPort, "sum(vantick_probes_total{target=\"" + target + "\",outcome!=\"reply\"})"), "0");
  EXPECT_EQ(QueryOne(prometheusPort, "vantick_syn_retransmits_total" + selector +
                                         " - ignoring(outcome) vantick_probes_total{target=\"" + target +
                                         "\",outcome=\"reply\"}"),
            "0");

  EXPECT_EQ(prometheus->Stop(), 0) << ReadFileText(prometheusOutput);
  EXPECT_EQ(vantick.process->Stop(), 0);
}

}  // namespace

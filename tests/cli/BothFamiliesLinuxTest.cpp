// Both address families of a name (-4 -6) and every address of it (-A), as
// the built tool probes them. Each test enters a network namespace and a
// mount namespace of its own: its names come from a hosts file bound over
// /etc/hosts there, its listeners and nft's drops touch nothing else, and
// no lookup leaves the machine. Without the right to make them, or without
// nft and ip, the tests skip and say why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ToolUnderTest.h"

namespace {

using namespace vantick::testing;
using nlohmann::json;

// Free in a namespace of the test's own.
constexpr std::uint16_t kPort = 8080;
const std::string kPortText = std::to_string(kPort);

constexpr const char* kHosts =
    "127.0.0.1 both.vantick.test\n"
    "::1 both.vantick.test\n"
    "127.0.0.1 three.vantick.test\n"
    "127.0.0.2 three.vantick.test\n"
    "127.0.0.3 three.vantick.test\n";

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Looks in fixed folders instead of PATH, which often lacks the sbin ones.
bool HasSystemProgram(const std::string& program) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (IsExecutable(folder + program)) return true;
  }
  return false;
}

// Takes the carriage return off each line, since a pattern matched against the whole line would
// fail on it.
std::vector<std::string> OutputLines(const ProcessResult& result) {
  std::vector<std::string> lines = result.Lines();
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(start)) found.push_back(line);
  }
  return found;
}

// The unshare moves the test process itself, and the programs it starts inherit both namespaces;
// that is how the tool and the drop script see the bound hosts file and the listeners. Nothing
// moves the process back: a later test in the same process unshares again from where it stands.
class BothFamilies : public ::testing::Test {
 protected:
  // Each step records what it has made before the next one can fail, because gtest runs TearDown
  // after a skip or a failed assertion here too. The programs are looked for first, so that this
  // skip leaves the process in its old namespaces.
  void SetUp() override {
    if (!HasSystemProgram("nft") || !HasSystemProgram("ip")) {
      GTEST_SKIP() << "needs nft (nftables) and ip (iproute2); tools/install-deps installs them";
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "needs a network and a mount namespace of its own (unshare: " << std::strerror(errno)
                   << "); run as root";
    }
    // The bind below stays in this namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // An array and not a literal: mkstemp writes the name it chose over the X's.
    char path[] = "/tmp/vantick-hosts-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ::close(file);
    hostsPath_ = path;
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed to the
    // file before the tool can read it through the bind.
    std::ofstream(hostsPath_) << kHosts;
    ASSERT_EQ(::mount(hostsPath_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Set only once the mount has succeeded, so that TearDown never unmounts an /etc/hosts that
    // this fixture did not bind.
    hostsBound_ = true;
  }

  // MNT_DETACH takes the bind away even while something still has the file open. The temporary
  // file goes last, when its name is no longer needed.
  void TearDown() override {
    for (const int listener : listeners_) ::close(listener);
    if (hostsBound_) ::umount2("/etc/hosts", MNT_DETACH);
    if (!hostsPath_.empty()) ::unlink(hostsPath_.c_str());
  }

  // Brings the namespace's loopback up and drops the SYNs that `arguments`
  // name (tools/drop-syns).
  static void DropSyns(std::vector<std::string> arguments) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    const ProcessResult result = RunProcess(VANTICK_DROP_SYNS, options);
    // A fatal assertion leaves only this function; the test that called it goes on.
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
  }

  // A listener on `address`:kPort that never accepts: the kernel completes
  // the handshakes, which is all a probe needs.
  void Listen(const std::string& address) {
    // A colon is enough to tell the families apart, as IPv4 text has none.
    const bool six = address.find(':') != std::string::npos;
    const int listener = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Recorded before the bind, so that the socket is closed even when a later assertion returns
    // early.
    listeners_.push_back(listener);
    // Large enough and aligned for either family. Zeroed, so the IPv6 scope and flow fields that
    // are not set below stay 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (six) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(kPort);
      ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1);
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(kPort);
      ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1);
      length = sizeof *in;
    }
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&storage), length), 0)
        << address << ": " << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 128), 0) << std::strerror(errno);
  }

 private:
  std::string hostsPath_;
  bool hostsBound_ = false;
  std::vector<int> listeners_;
};

// The Happy Eyeballs line of `target`, read: rounds, IPv6 used, IPv4 used,
// neither, total and average added wait.
struct EyeballsLine {
  // The -1 stands for a line that was not found: the pattern reads digits without a sign, so no
  // real line can give it, and the comparisons with expected counts fail.
  int rounds = -1, ipv6 = -1, ipv4 = -1, neither = -1;
  double totalMs = -1, averageMs = -1;
};

// The whole line must match, and the last one that does wins. Without a match the result keeps its
// -1 values.
EyeballsLine ReadEyeballsLine(const std::vector<std::string>& lines, const std::string& target) {
  // Dots and brackets of the target are escaped to be taken literally: in the replacement, $& is
  // the character found, so "both.vantick.test" becomes "both\.vantick\.test".
  const std::regex pattern(std::regex_replace(target, std::regex(R"([.\[\]])"), R"(\$&)") +
                           R"( Happy Eyeballs: ([0-9]+) rounds, IPv6 used ([0-9]+), IPv4 used ([0-9]+), )"
                           R"(neither ([0-9]+); added wait ([0-9.]+) ms in all, ([0-9.]+) ms on average)");
  EyeballsLine read;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) continue;
    read = {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
            std::stod(match[5]), std::stod(match[6])};
  }
  return read;
}

TEST_F(BothFamilies, EachFamilyIsATargetAndTheSummaryTellsWhatHappyEyeballsWouldHaveDone) {
  struct FamiliesCase {
    const char* name;
    std::vector<std::string> drop;
    std::vector<std::string> options;
    // The IPv6 target's probe line after its label.
    const char* ipv6Line;
    int exitCode;
    // Their sum is also the number of rounds expected, so it has to equal the case's -c: 0 + 2 for
    // "-c 2".
    int ipv6Used, ipv4Used;
    // Loose bounds of the added wait over all rounds, in milliseconds.
    double waitAtLeastMs, waitBelowMs;
  };
  // waitBelowMs is exclusive. Two rounds at 250 ms must therefore give 500 to within a thousandth,
  // while the first case, where IPv6 is used each time, leaves a slow machine up to 300 ms over
  // its three rounds.
  const std::vector<FamiliesCase> cases = {
      {"both answer", {}, {"-c", "3"}, R"(Reply from both\.vantick\.test:8080 OK\. Time=[0-9]+ms)", 0, 3, 0, 0, 300},
      // IPv4 starts after the 250 ms delay and connects at once: each round
      // costs the delay, whatever the machine's speed.
      {"IPv6 dropped", {"--ipv6", kPortText}, {"-c", "2", "-w", "600"}, R"(Connect timed out\.)", 1, 0, 2, 500,
       500.001},
  };
  // The loopback up first: ::1 exists only then.
  DropSyns({});
  Listen("127.0.0.1");
  // This listener stays open in the dropped case too, so the timeout expected there comes from the
  // lost SYNs; a port without a listener would refuse at once.
  Listen("::1");
  for (const FamiliesCase& c : cases) {
    SCOPED_TRACE(c.name);
    DropSyns(c.drop);
    std::vector<std::string> arguments{"-4", "-6", "-i", "0.2"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {"both.vantick.test", kPortText});
    const ProcessResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
    const std::vector<std::string> lines = OutputLines(result);

    // A target's summary starts with the same label as its probe lines, so only the first entry,
    // the first probe's line, is matched below.
    const std::vector<std::string> ipv6 = LinesStartingWith(lines, "both.vantick.test[::1]:8080 ");
    const std::vector<std::string> ipv4 = LinesStartingWith(lines, "both.vantick.test[127.0.0.1]:8080 ");
    ASSERT_FALSE(ipv6.empty()) << result.Describe();
    ASSERT_FALSE(ipv4.empty()) << result.Describe();
    EXPECT_TRUE(std::regex_match(ipv6[0], std::regex(R"(both\.vantick\.test\[::1\]:8080 )" + std::string(c.ipv6Line))))
        << ipv6[0];
    EXPECT_TRUE(std::regex_match(
        ipv4[0], std::regex(R"(both\.vantick\.test\[127\.0\.0\.1\]:8080 Reply from both\.vantick\.test:8080 OK\. .*)")))
        << ipv4[0];

    // Asked for by the name without an address, since this line speaks of both families together.
    const EyeballsLine eyeballs = ReadEyeballsLine(lines, "both.vantick.test:8080");
    const int rounds = c.ipv6Used + c.ipv4Used;
    EXPECT_EQ(eyeballs.rounds, rounds) << result.Describe();
    EXPECT_EQ(eyeballs.ipv6, c.ipv6Used) << result.Describe();
    EXPECT_EQ(eyeballs.ipv4, c.ipv4Used) << result.Describe();
    EXPECT_EQ(eyeballs.neither, 0) << result.Describe();
    EXPECT_GE(eyeballs.totalMs, c.waitAtLeastMs) << result.Describe();
    EXPECT_LT(eyeballs.totalMs, c.waitBelowMs) << result.Describe();
    // Both values come from printed decimals, so the division is compared with a small tolerance:
    // 500 / 2 against 250.
    EXPECT_NEAR(eyeballs.averageMs, eyeballs.totalMs / rounds, 0.002) << result.Describe();
    // One pattern serves both cases: 2 targets reply when both families answer, 1 when IPv6 is
    // dropped.
    EXPECT_TRUE(std::regex_search(result.output, std::regex(R"(--- 2 targets, [12] with a reply: )")))
        << result.Describe();

    // The same run as JSON lines: one happy_eyeballs object after the
    // summaries.
    std::vector<std::string> jsonArguments{"--json", "-q"};
    jsonArguments.insert(jsonArguments.end(), arguments.begin(), arguments.end());
    const ProcessResult jsonResult = RunTool(jsonArguments);
    json eyeballsObject;
    for (const std::string& line : OutputLines(jsonResult)) {
      // With exceptions off, a line that is not JSON gives a discarded value. The is_object test
      // has to come first, because value() throws on anything but an object.
      const json object = json::parse(line, nullptr, false);
      if (object.is_object() && object.value("type", "") == "happy_eyeballs") eyeballsObject = object;
    }
    // Still null if no such line came. Stopping here matters, as get<double>() below would throw
    // on a missing number.
    ASSERT_TRUE(eyeballsObject.is_object()) << jsonResult.Describe();
    EXPECT_EQ(eyeballsObject["target"], "both.vantick.test:8080") << eyeballsObject;
    EXPECT_EQ(eyeballsObject["rounds"], rounds) << eyeballsObject;
    EXPECT_EQ(eyeballsObject["ipv6_used"], c.ipv6Used) << eyeballsObject;
    EXPECT_EQ(eyeballsObject["ipv4_used"], c.ipv4Used) << eyeballsObject;
    EXPECT_GE(eyeballsObject["added_wait_ms"].get<double>(), c.waitAtLeastMs) << eyeballsObject;
    EXPECT_LT(eyeballsObject["added_wait_ms"].get<double>(), c.waitBelowMs) << eyeballsObject;
  }
}

TEST_F(BothFamilies, EveryAddressIsATargetNamedByItsAddress) {
  DropSyns({});
  Listen("127.0.0.1");
  Listen("127.0.0.2");
  const ProcessResult result = RunTool({"-A", "-c", "2", "-i", "0.2", "three.vantick.test", kPortText});
  EXPECT_EQ(result.exitCode, 1) << "one target had no reply: " << result.Describe();
  const std::vector<std::string> lines = OutputLines(result);
  struct AddressCase {
    const char* address;
    const char* line;
  };
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", R"(Reply from three\.vantick\.test:8080 OK\. Time=[0-9]+ms)"},
      {"127.0.0.2", R"(Reply from three\.vantick\.test:8080 OK\. Time=[0-9]+ms)"},
      {"127.0.0.3", R"(Socket Error # 10061 Connection refused\.)"},
  };
  for (const AddressCase& c : cases) {
    const std::string label = std::string("three.vantick.test[") + c.address + "]:8080 ";
    const std::vector<std::string> own = LinesStartingWith(lines, label);
    ASSERT_FALSE(own.empty()) << label << result.Describe();
    // The label is cut off by its length, which spares escaping its dots and brackets for the
    // pattern.
    EXPECT_TRUE(std::regex_match(own[0].substr(label.size()), std::regex(c.line))) << own[0];
    EXPECT_EQ(LinesStartingWith(lines, label + "2 probes, ").size(), 1u) << label << result.Describe();
  }
  // Three addresses at 2 probes each make 6; the two with listeners reply to 4, and the refused
  // one accounts for the 2 failures.
  EXPECT_TRUE(std::regex_search(result.output,
                                std::regex(R"(--- 3 targets, 2 with a reply: 6 probes, 4 replies, 2 failed )")))
      << result.Describe();
  EXPECT_EQ(result.output.find("Happy Eyeballs"), std::string::npos) << "one family only: " << result.Describe();

  // The JSON lines name each probe's address and each summary's target.
  const ProcessResult jsonResult = RunTool({"--json", "-A", "-c", "1", "three.vantick.test", kPortText});
  // Sets, because the order in which the targets report does not matter here.
  std::set<std::string> addresses;
  std::set<std::string> summaries;
  for (const std::string& line : OutputLines(jsonResult)) {
    const json object = json::parse(line, nullptr, false);
    // Stricter than the first test: every line of this run must be a JSON object, and one that is
    // not ends the test.
    ASSERT_TRUE(object.is_object()) << line;
    if (object.value("type", "") == "probe") addresses.insert(object.value("address", ""));
    if (object.value("type", "") == "summary") summaries.insert(object.value("target", ""));
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"})) << jsonResult.Describe();
  EXPECT_EQ(summaries, (std::set<std::string>{"three.vantick.test[127.0.0.1]:8080", "three.vantick.test[127.0.0.2]:8080",
                                              "three.vantick.test[127.0.0.3]:8080"}))
      << jsonResult.Describe();

  // -A with -6 keeps the addresses of that family: this name has none.
  const ProcessResult none = RunTool({"-A", "-6", "-c", "1", "three.vantick.test", kPortText});
  EXPECT_EQ(none.exitCode, 1) << none.Describe();
  // With no address left, the line carries the plain name without brackets. The pattern is
  // searched for and stops at 110, so further digits and the error's text are left open.
  EXPECT_TRUE(std::regex_search(none.output, std::regex(R"(three\.vantick\.test:8080 Socket Error # 110)")))
      << none.Describe();
}

}  // namespace

// One client, driven the way the tool drives it (connect time limit,
// Connect, IsConnected, Disconnect, every failure caught), through thousands
// of probes that go round five kinds of peer. Afterwards the process must
// hold what it held before: descriptors, threads, uses of the shared stack,
// and about the same resident memory.
//
// VANTICK_SOAK_PROBES sets the number of probes (5000 by default); the
// soak-long test runs 100000.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "ProcessResources.h"
#include "Rtl/RtlException.h"

#ifndef VANTICK_MEMORY_INSTRUMENTED
#define VANTICK_MEMORY_INSTRUMENTED 0
#endif

namespace {

using namespace std::chrono_literals;
using vantick::testing::ProcessResources;
using vantick::testing::ReadProcessResources;

constexpr int kDefaultProbes = 5000;
// The tool's own limit for the peers that answer; the peer that never
// answers gets a short one so that a soak stays within about a minute.
constexpr std::int32_t kConnectTimeout = 2000;
constexpr std::int32_t kNeverAnswersTimeout = 20;
// The silent peer holds every connection that it accepted; it is replaced
// after this many rounds so that its descriptors do not pile up.
constexpr int kRoundsPerSilentPeer = 200;
// Resident memory may grow by this much over a soak without sanitizers:
// room for the allocator's arenas of the short-lived connect workers, far
// below what a leak of even a few dozen bytes per probe would add up to.
constexpr std::size_t kResidentGrowthBound = 4u * 1024 * 1024;
// With sanitizers the allocator keeps freed memory in quarantine on purpose,
// so resident memory says nothing about leaks there; LeakSanitizer does.
constexpr bool kMemoryInstrumented = VANTICK_MEMORY_INSTRUMENTED != 0;

const std::string kRefused = "Socket Error # 10061\r\nConnection refused.";
const std::string kTimedOut = "Connect timed out.";
const std::string kReset = "Socket Error # 10054\r\nConnection reset by peer.";
const std::string kReply = "reply";
const std::string kNoResponse = "no response";

int SoakProbes() {
  const char* text = std::getenv("VANTICK_SOAK_PROBES");
  if (text == nullptr || *text == '\0') return kDefaultProbes;
  return std::max(1, std::atoi(text));
}

// One probe as the tool makes it. Gives "reply", "no response", or the
// class and message of the failure.
std::string Probe(TIdTCPClient& client, std::uint16_t port, std::int32_t connectTimeout) {
  try {
    client.SetPort(port);
    client.SetConnectTimeout(connectTimeout);
    client.Connect();
    if (client.IsConnected()) {
      client.Disconnect();
      return kReply;
    }
    return kNoResponse;
  } catch (const Exception& failure) {
    return failure.Message();
  }
}

struct PeerKind {
  std::string name;
  std::function<std::uint16_t()> port;
  std::int32_t connectTimeout;
  // Every outcome that a probe of this peer may have.
  std::set<std::string> expected;
};

class Soak : public ::testing::Test {
 protected:
  void RenewSilentPeer() {
    silent_.reset();
    silent_ = std::make_unique<LoopbackPeer>(PeerBehaviour::Silent);
  }

  // One probe of each kind, in a fixed order; the last one (the peer that
  // never answers) leaves the client without a handler, so every round
  // starts from the same state.
  void RunRound() {
    for (const PeerKind& kind : kinds_) {
      const std::string outcome = Probe(*client_, kind.port(), kind.connectTimeout);
      ++outcomes_[kind.name][outcome];
      ++probes_;
      if (kind.expected.count(outcome) == 0) ++unexpected_;
    }
  }

  // Lets the peers that close and reset finish with every connection that
  // they accepted, so that none of their descriptors is counted in passing.
  void SettlePeers() {
    ASSERT_TRUE(closing_.WaitHandled(closing_.Accepted(), 10s));
    ASSERT_TRUE(resetting_.WaitHandled(resetting_.Accepted(), 10s));
  }

  std::string Report() const {
    std::string text;
    for (const auto& [kind, counts] : outcomes_) {
      text += "  " + kind + ":";
      for (const auto& [outcome, count] : counts) {
        std::string shown = outcome;
        for (std::size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n")) {
          shown.replace(at, 2, " / ");
        }
        text += " [" + shown + "] " + std::to_string(count);
      }
      text += "\n";
    }
    return text;
  }

  std::unique_ptr<LoopbackPeer> silent_ = std::make_unique<LoopbackPeer>(PeerBehaviour::Silent);
  RefusedPort refused_;
  LoopbackPeer closing_{PeerBehaviour::CloseAtOnce};
  LoopbackPeer resetting_{PeerBehaviour::Reset};
  LoopbackPeer neverAnswers_{PeerBehaviour::NeverAnswers};
  std::unique_ptr<TIdTCPClient> client_;
  std::map<std::string, std::map<std::string, int>> outcomes_;
  int probes_ = 0;
  int unexpected_ = 0;

  // Whether the peer has closed or reset by the time the client asks
  // decides between a reply and no response; both are right. A reset that
  // lands before the connecting thread has returned from connect fails the
  // connect itself (about once in 10000 probes here).
  const std::vector<PeerKind> kinds_ = {
      {"silent listener", [this] { return silent_->Port(); }, kConnectTimeout, {kReply}},
      {"refused port", [this] { return refused_.Port(); }, kConnectTimeout, {kRefused}},
      {"peer that closes at once", [this] { return closing_.Port(); }, kConnectTimeout,
       {kReply, kNoResponse}},
      {"peer that resets", [this] { return resetting_.Port(); }, kConnectTimeout,
       {kReply, kNoResponse, kReset}},
      {"peer that never answers", [this] { return neverAnswers_.Port(); }, kNeverAnswersTimeout,
       {kTimedOut}},
  };
};

TEST_F(Soak, ThousandsOfProbesLeaveDescriptorsThreadsStackUsesAndMemoryAsTheyWere) {
  const int probes = SoakProbes();
  const int rounds = (probes + static_cast<int>(kinds_.size()) - 1) / static_cast<int>(kinds_.size());
  const std::uint32_t usersAtStart = SharedStackUsers();

  client_ = TIdTCPClient::Create();
  client_->SetHost("127.0.0.1");
  // Warm-up: the first rounds create what the process keeps for good (the
  // allocator's arenas for the connect workers), which is not growth.
  for (int round = 0; round < 20; ++round) RunRound();
  RenewSilentPeer();
  SettlePeers();
  const std::uint32_t usersBefore = SharedStackUsers();
  const ProcessResources before = ReadProcessResources();
  outcomes_.clear();
  probes_ = 0;
  unexpected_ = 0;

  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    RunRound();
    if (round % kRoundsPerSilentPeer == 0) RenewSilentPeer();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RenewSilentPeer();
  SettlePeers();
  const ProcessResources after = ReadProcessResources();
  const std::uint32_t usersAfter = SharedStackUsers();
  client_.reset();
  const std::uint32_t usersAtEnd = SharedStackUsers();

  std::cout << "soak: " << probes_ << " probes in " << seconds << " s\n"
            << "  before: " << before.Describe() << "\n"
            << "  after:  " << after.Describe() << "\n"
            << "  shared stack uses: " << usersBefore << " before, " << usersAfter << " after, "
            << usersAtEnd << " once the client is gone (" << usersAtStart << " at start)\n"
            << Report();

  EXPECT_GE(probes_, probes);
  EXPECT_EQ(unexpected_, 0) << "outcomes per peer:\n" << Report();
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(usersAfter, usersBefore);
  EXPECT_EQ(usersAtEnd, usersAtStart);
  if (!kMemoryInstrumented) {
    EXPECT_LT(after.residentBytes, before.residentBytes + kResidentGrowthBound)
        << "resident memory grew from " << before.residentBytes / 1024 << " KiB to "
        << after.residentBytes / 1024 << " KiB";
  }
  // Every kind of peer was reached, and each gave its own outcome.
  EXPECT_EQ(outcomes_["silent listener"][kReply], rounds);
  EXPECT_EQ(outcomes_["refused port"][kRefused], rounds);
  EXPECT_EQ(outcomes_["peer that never answers"][kTimedOut], rounds);
}

}  // namespace

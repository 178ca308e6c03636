// -r against a name whose address changes while the tool probes it: the
// real client and stack, on loopback, with the resolver's answers injected
// in the platform's way (system/<os>/StackSeam.h), so that no lookup leaves
// the machine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "ClientProbe.h"
#include "LoopbackPeers.h"
#include "OptionsDriver.h"
#include "ProbeFakes.h"
#include "StackSeam.h"
#include "StackTestSupport.h"

namespace {

using vantick::cli::CommandLine;
using vantick::cli::MakeClientProbe;
using vantick::cli::ProbeResult;
using vantick::cli::ProbeTarget;
using vantick::cli::ProbeTargetSettings;
using vantick::cli::RunOptionsForm;
using vantick::cli::fakes::FakeEnvironment;
using vantick::cli::fakes::FakeWorld;

// A label longer than 63 bytes: were the injection to fail, the system's
// resolver would refuse the name before sending anything.
const std::string kName = "moving." + std::string(70, 'm') + ".example";

// The real target, with the resolver's answer moved to 127.0.0.2 before the
// probe numbered `moveBefore`.
class MovingTarget final : public ProbeTarget {
 public:
  MovingTarget(std::unique_ptr<ProbeTarget> target, int moveBefore)
      : target_(std::move(target)), moveBefore_(moveBefore) {}
  ProbeResult Probe() override {
    if (++probes_ == moveBefore_) InjectedResolver::answers = {InjectedResolver::IPv4(127, 0, 0, 2)};
    return target_->Probe();
  }

 private:
  std::unique_ptr<ProbeTarget> target_;
  const int moveBefore_;
  int probes_ = 0;
};

class ResolveEveryProbe : public LiveStack {
 protected:
  void SetUp() override {
    LiveStack::SetUp();
    InjectedResolver::Reset();
    InjectedResolver::answers = {InjectedResolver::IPv4(127, 0, 0, 1)};
    resolver_.emplace();
  }
  void TearDown() override {
    resolver_.reset();
    InjectedResolver::Reset();
    LiveStack::TearDown();
  }

  int Run(std::vector<std::string> options) {
    for (const std::string& argument : {std::string("-c"), std::string("4"), std::string("-i"), std::string("0.1"),
                                        std::string("-w"), std::string("500"), kName, std::to_string(peer_.Port())}) {
      options.push_back(argument);
    }
    FakeEnvironment environment(world);
    return RunOptionsForm(CommandLine(options), environment, [](const ProbeTargetSettings& settings) {
      return std::make_unique<MovingTarget>(MakeClientProbe(settings), 3);
    });
  }

  std::vector<std::string> LinesContaining(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : world.lines) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  FakeWorld world;
  // Listens on 127.0.0.1 only: the moved address refuses.
  LoopbackPeer peer_{PeerBehaviour::Silent};

 private:
  std::optional<ScopedInjectedResolver> resolver_;
};

TEST_F(ResolveEveryProbe, AChangedAddressGivesOneLineAndTheSummaryCountsIt) {
  EXPECT_EQ(Run({"-r", "--changes"}), 0);
  EXPECT_EQ(InjectedResolver::askedName, kName);
  EXPECT_EQ(InjectedResolver::freed, 4) << "one lookup per probe";
  const std::vector<std::string> moved = LinesContaining("address changed");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].ends_with("] address changed from 127.0.0.1 to 127.0.0.2")) << moved[0];
  EXPECT_EQ(LinesContaining("] up").size(), 1u);
  ASSERT_EQ(LinesContaining("] down: Socket Error # 10061 Connection refused.").size(), 1u);
  EXPECT_EQ(LinesContaining("address changes: 1").size(), 1u);
}

TEST_F(ResolveEveryProbe, WithoutItTheNameIsLookedUpOnce) {
  EXPECT_EQ(Run({"-q"}), 0);
  EXPECT_EQ(InjectedResolver::freed, 1) << "one lookup for the run";
  EXPECT_TRUE(LinesContaining("address").empty());
  EXPECT_EQ(LinesContaining("4 probes, 4 replies, 0 failed").size(), 1u);
}

}  // namespace

// Prometheus's own checker (promtool, from Debian's package) reads the same
// targets files: whatever the continuous prober takes, Prometheus takes
// too, and a file whose form the prober refuses, Prometheus refuses as
// well. The files live in the build folder; promtool only reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ProcessRunner.h"
#include "TargetsFile.h"

namespace {

using namespace vantick::serve;
using vantick::testing::ProcessOptions;
using vantick::testing::ProcessResult;
using vantick::testing::RunProcess;
namespace fs = std::filesystem;

// An accepted text gives an empty string and a refusal gives its reason, so one string comparison
// tells both outcomes apart and a failing check prints the reason.
template <class Value>
std::string Reason(const Parsed<Value>& parsed) {
  const auto* refusal = std::get_if<Refusal>(&parsed);
  return refusal == nullptr ? std::string() : refusal->reason;
}

// Each test gets its own folder, named after the test, so two tests never write the same
// targets.json. The configuration is written once in SetUp, and each call of PromtoolComplaint
// only replaces the targets file it points to.
class PromtoolReadsTargetsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(PROMTOOL_TEST_DIRECTORY) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing at the start removes what an earlier run left. There is no TearDown, so the last
    // files stay in the build folder and can be looked at after a failure.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path config = folder_ / "prometheus.yml";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // promtool starts. The path stands in YAML single quotes and must therefore hold no single
    // quote itself.
    std::ofstream(config) << "scrape_configs:\n"
                             "  - job_name: vantick\n"
                             "    file_sd_configs:\n"
                             "      - files: ['"
                          << (folder_ / "targets.json").string() << "']\n";
    arguments_ = {"check", "config", config.string()};
  }

  // What promtool says against a configuration that discovers its targets
  // from a file holding `text`; nothing when it takes it.
  std::optional<std::string> PromtoolComplaint(const std::string& text) {
    // Binary mode keeps every byte as given, such as "\r\n" or a byte order mark, and opening the
    // file drops the previous case's text.
    std::ofstream(folder_ / "targets.json", std::ios::binary) << text;
    ProcessOptions options;
    options.arguments = arguments_;
    const ProcessResult result = RunProcess(PROMTOOL_BINARY, options);
    // EXPECT is used because ASSERT cannot return from a function that has a result. A run without
    // an exit code fails the test here and then counts as a complaint, since an empty optional is
    // not equal to 0.
    EXPECT_TRUE(result.exitCode.has_value()) << result.Describe();
    if (result.exitCode == 0) return std::nullopt;
    return result.output + result.errorOutput;
  }

  fs::path folder_;
  std::vector<std::string> arguments_;
};

TEST_F(PromtoolReadsTargetsFiles, WhatTheProberTakes) {
  const std::string files[] = {
      "[]",
      " \r\n[ ]\n\n",
      R"([
  {"targets": ["web1:80", "web2:8080"], "labels": {"zone": "b", "app": "web", "__meta_x": "1", "empty": ""}},
  {"labels": {"_team": "db", "Rack2": "r"}, "targets": ["db.example_test:5432"]},
  {"targets": ["127.0.0.1:22"]}
])",
      R"([{"targets": ["[::1]:22", "[fe80::1:2]:9100"]}])",
      R"([{"targets": []}, {"targets": [], "labels": {"a": "b"}}])",
      R"([{"targets": null}, {"targets": ["a:1"], "labels": null}])",
      R"([{"targets": ["a:1"], "labels": {"x": "1"}}, {"targets": ["a:1"], "labels": {"x": "2"}},
          {"targets": ["a:1"]}])",
      "[{\"targets\": [\"web\\u0031:80\"], \"labels\": {\"city\": \"Z\\u00fcrich\", \"c2\": \"K\xC3\xB6ln\"}}]",
      // The group options, which Prometheus drops with every "__" label.
      R"([{"targets": ["mail.test:465"],
           "labels": {"__vantick_tls": "true", "__vantick_sni": "mx.test", "__vantick_expect": "220 ", "team": "m"}},
          {"targets": ["git.test:22"], "labels": {"__vantick_first_byte": "true", "__vantick_all_addresses": "true"}}])",
  };
  for (const std::string& text : files) {
    // The prober must take the text first; otherwise the agreement with promtool would prove
    // nothing for this case.
    ASSERT_EQ(Reason(ReadTargetsText(text)), "") << text;
    EXPECT_EQ(PromtoolComplaint(text), std::nullopt) << text;
  }
}

TEST_F(PromtoolReadsTargetsFiles, NotWhatTheProberRefusesForItsForm) {
  const std::string files[] = {
      "",
      "[{\"targets\": [\"a:1\"]}",
      "[{\"targets\": [\"a:1\",]}]",
      "[{targets: []}]",
      "[{\"targets\": [\"a:1\"]}]\n[]",
      "\xEF\xBB\xBF[]",
      "{\"targets\": [\"a:1\"]}",
      "\"a:1\"",
      "[null]",
      "[[\"a:1\"]]",
      "[{\"targets\": \"a:1\"}]",
      "[{\"targets\": [80]}]",
      "[{\"targets\": [null]}]",
      "[{\"targets\": [\"a:1\"], \"lables\": {\"a\": \"b\"}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": [\"a\"]}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"a\": 1}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"1a\": \"x\"}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"a-b\": \"x\"}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"\": \"x\"}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"\xC3\xA9\": \"x\"}}]",
      "[{\"targets\": [\"a:1\"], \"labels\": {\"__meta-x\": \"x\"}}]",
  };
  for (const std::string& text : files) {
    EXPECT_NE(Reason(ReadTargetsText(text)), "") << text;
    const std::optional<std::string> complaint = PromtoolComplaint(text);
    // ASSERT, because the next check dereferences the complaint.
    ASSERT_TRUE(complaint.has_value()) << text;
    // A non-zero exit could also come from a run that judged nothing, so promtool's own verdict is
    // looked for in its output.
    EXPECT_NE(complaint->find("FAILED"), std::string::npos) << text << "\n" << *complaint;
  }
}

}  // namespace

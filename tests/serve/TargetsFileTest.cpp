// The continuous prober's targets file: what a good file gives, and that a
// bad one is refused with its reason and the line where the fault stands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "AddressExpansion.h"
#include "Rtl/RtlFormat.h"
#include "ServeTexts.h"
#include "TargetsFile.h"

namespace vantick::serve {

// A failing comparison shows the targets as text rather than as bytes.
static void PrintTo(const WatchedTarget& watched, std::ostream* out) {
  *out << watched.text << " {";
  // The labels appear in their stored order, so a wrong order shows up too. A target a:1 with the
  // label x prints as: a:1 { x="1" }.
  for (const auto& [name, value] : watched.labels) *out << " " << name << "=\"" << value << "\"";
  if (watched.addresses == AddressesProbed::All) *out << " every address";
  // The address is empty until ExpandAddresses gives the target one, so a listed target prints
  // only "every address".
  if (!watched.address.empty()) *out << " address " << watched.address;
  if (watched.phases.tls) *out << " tls";
  if (watched.sni) *out << " sni \"" << *watched.sni << "\"";
  if (watched.phases.firstByte) *out << " first byte";
  // This tests whether the optional is set, not whether its text is empty, so an expected empty
  // text would still differ visibly from none.
  if (watched.phases.expect) *out << " expect \"" << *watched.phases.expect << "\"";
  *out << " }";
}

}  // namespace vantick::serve

namespace {

using namespace vantick::serve;
using namespace std::string_literals;
namespace fs = std::filesystem;

// Gives an empty string for a successful parse, which lets the loops below compare or print the
// reason without first asking which alternative is held.
template <class Value>
std::string Reason(const Parsed<Value>& parsed) {
  const auto* refusal = std::get_if<Refusal>(&parsed);
  return refusal == nullptr ? std::string() : refusal->reason;
}

// Builds an expected target through ParseTarget, so its text and its parsed form agree. Fields not
// set here keep their defaults: no phases and not every address. Labels are compared in order and
// must be given sorted by byte value, which puts "Rack2" before "_team". A text that ParseTarget
// refuses fails the EXPECT, and std::get then throws.
WatchedTarget Watched(std::string text, std::vector<TargetLabel> labels = {}) {
  const Parsed<ProbeTarget> target = ParseTarget(text);
  EXPECT_TRUE(std::holds_alternative<ProbeTarget>(target)) << text;
  return {std::move(text), std::get<ProbeTarget>(target), std::move(labels)};
}

// Takes and returns the target by value, so it can be nested with WithPhases. Without an address
// it describes a target as the file lists it; with one, a target as ExpandAddresses returns it.
WatchedTarget EveryAddress(WatchedTarget watched, std::string address = {}) {
  watched.addresses = AddressesProbed::All;
  watched.address = std::move(address);
  return watched;
}

// The cases fill the phases by position: TLS, first byte, expected text. So {false, true, "220 "}
// means no TLS, a first byte awaited and "220 " expected. The name for TLS is kept outside the
// phases, hence its own parameter.
WatchedTarget WithPhases(WatchedTarget watched, vantick::engine::PhaseSettings phases,
                         std::optional<std::string> sni = std::nullopt) {
  watched.phases = std::move(phases);
  watched.sni = std::move(sni);
  return watched;
}

// The form of a refusal from ReadTargetsText, with lines counted from 1. ReadTargetsFile words the
// same faults with the file's path as well, so the tests on disk build their texts differently.
std::string Line(int line, std::string_view reason) { return FormatText(texts::TargetsTextLine, {line, reason}); }

// Whole vectors are compared, which checks the number, the order and every compared field of the
// targets at once. In the first case the group's labels zone, app, __meta_x and empty shrink to
// app and zone, and both web1:80 and web2:8080 carry that pair. Options with an empty value or
// "false" leave a target equal to one without options, as d:1 shows.
TEST(TargetsFileText, GoodFilesGiveEveryTargetInTheOrderOfTheFile) {
  const struct {
    std::string name;
    std::string text;
    std::vector<WatchedTarget> targets;
  } cases[] = {
      {"several groups, labels sorted, meta labels and empty values left out",
       R"([
  {"targets": ["web1:80", "web2:8080"], "labels": {"zone": "b", "app": "web", "__meta_x": "1", "empty": ""}},
  {"labels": {"_team": "db", "Rack2": "r"}, "targets": ["db.example_test:5432"]},
  {"targets": ["127.0.0.1:22"]}
])",
       {Watched("web1:80", {{"app", "web"}, {"zone", "b"}}),
        Watched("web2:8080", {{"app", "web"}, {"zone", "b"}}),
        Watched("db.example_test:5432", {{"Rack2", "r"}, {"_team", "db"}}),
        Watched("127.0.0.1:22")}},
      {"IPv6 targets", R"([{"targets": ["[::1]:22", "[fe80::1:2]:9100"]}])",
       {Watched("[::1]:22"), Watched("[fe80::1:2]:9100")}},
      {"an empty list", "[]", {}},
      {"an empty list among blanks", " \r\n[ ]\n\n", {}},
      {"groups without targets", R"([{"targets": []}, {"targets": [], "labels": {"a": "b"}}])", {}},
      {"null for a list and for the labels, as Go writes nil",
       R"([{"targets": null}, {"targets": ["a:1"], "labels": null}])",
       {Watched("a:1")}},
      {"the same target with different labels",
       R"([{"targets": ["a:1"], "labels": {"x": "1"}}, {"targets": ["a:1"], "labels": {"x": "2"}},
           {"targets": ["a:1"]}, {"targets": ["a:1"], "labels": {"y": "1"}}])",
       {Watched("a:1", {{"x", "1"}}), Watched("a:1", {{"x", "2"}}), Watched("a:1"), Watched("a:1", {{"y", "1"}})}},
      {"the same host under two ports", R"([{"targets": ["a:1", "a:2"]}])", {Watched("a:1"), Watched("a:2")}},
      {"every address of a group's names, by a label of vantick's own that is no series label",
       R"([{"targets": ["a:1", "[::1]:2"], "labels": {"__vantick_all_addresses": "true", "team": "x"}},
           {"targets": ["b:1"], "labels": {"__vantick_all_addresses": "false", "address": "y"}},
           {"targets": ["c:1"], "labels": {"__vantick_all_addresses": ""}}])",
       {EveryAddress(Watched("a:1", {{"team", "x"}})), EveryAddress(Watched("[::1]:2", {{"team", "x"}})),
        Watched("b:1", {{"address", "y"}}), Watched("c:1")}},
      {"the same target with and without every address",
       R"([{"targets": ["a:1"]}, {"targets": ["a:1"], "labels": {"__vantick_all_addresses": "true"}}])",
       {Watched("a:1"), EveryAddress(Watched("a:1"))}},
      {"the first bytes by labels of vantick's own; an expected text implies them, an empty value is none",
       R"([{"targets": ["a:1"], "labels": {"__vantick_first_byte": "true", "team": "x"}},
           {"targets": ["b:1"], "labels": {"__vantick_expect": "SSH-2.0", "__vantick_first_byte": ""}},
           {"targets": ["c:1"], "labels": {"__vantick_first_byte": "true", "__vantick_expect": "220 "}},
           {"targets": ["d:1"], "labels": {"__vantick_tls": "false", "__vantick_first_byte": "false",
                                           "__vantick_sni": "", "__vantick_expect": ""}},
           {"targets": ["e:1"], "labels": {"__vantick_expect": "x", "__vantick_all_addresses": "true"}}])",
       {WithPhases(Watched("a:1", {{"team", "x"}}), {false, true, std::nullopt}),
        WithPhases(Watched("b:1"), {false, true, "SSH-2.0"}), WithPhases(Watched("c:1"), {false, true, "220 "}),
        Watched("d:1"), EveryAddress(WithPhases(Watched("e:1"), {false, true, "x"}))}},
      {"the same target with the same labels in a group with the phases and in one without",
       R"([{"targets": ["a:1"], "labels": {"__vantick_first_byte": "true"}}, {"targets": ["a:2"]}])",
       {WithPhases(Watched("a:1"), {false, true, std::nullopt}), Watched("a:2")}},
      {"escapes in strings, UTF-8 in label values",
       "[{\"targets\": [\"web\\u0031:80\"],"
       " \"labels\": {\"city\": \"Z\\u00fcrich\", \"c2\": \"K\xC3\xB6ln\"}}]",
       {Watched("web1:80", {{"c2", "K\xC3\xB6ln"}, {"city", "Z\xC3\xBCrich"}})}},
  };
  for (const auto& c : cases) {
    const Parsed<std::vector<WatchedTarget>> read = ReadTargetsText(c.text);
    // ASSERT, since std::get in the next line would throw on a refusal; the reason is printed
    // instead.
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchedTarget>>(read)) << c.name << ": " << Reason(read);
    EXPECT_EQ(std::get<std::vector<WatchedTarget>>(read), c.targets) << c.name;
  }
}

TEST(TargetsFileText, FaultsOfFormAreRefusedWithTheirLine) {
  // Longer than a message shows: of the 200 letters the refusal keeps 80 and adds "...", so a huge
  // key cannot flood the message.
  const std::string longKey(200, 'k');
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      // The file's one value.
      {R"({"targets": ["a:1"]})", Line(1, texts::TargetsNotAList)},
      {"\n\n\"a:1\"", Line(3, texts::TargetsNotAList)},
      {"\n5\n", Line(2, texts::TargetsNotAList)},
      // Groups.
      {"[\n  {\"targets\": [\"a:1\"]},\n  [\"b:1\"]\n]", Line(3, texts::TargetGroupNotObject)},
      {"[\n  \"a:1\"\n]", Line(2, texts::TargetGroupNotObject)},
      {"[null]", Line(1, texts::TargetGroupNotObject)},
      {"\xEF\xBB\xBF[]", Line(1, texts::TargetsByteOrderMark)},
      {"[\n  {\n    \"labels\": {\"a\": \"b\"}\n  }\n]", Line(2, texts::GroupWithoutTargets)},
      {"[{}]", Line(1, texts::GroupWithoutTargets)},
      {"[{\"targets\": [],\n  \"label\": {}}]", Line(2, FormatText(texts::UnknownGroupKey, {"label"}))},
      {"[{\"Targets\": []}]", Line(1, FormatText(texts::UnknownGroupKey, {"Targets"}))},
      {"[{\"" + longKey + "\": 1}]",
       Line(1, FormatText(texts::UnknownGroupKey, {std::string(80, 'k') + "..."}))},
      {"[{\"targets\": [],\n\n \"targets\": [\"a:1\"]}]", Line(3, FormatText(texts::RepeatedGroupKey, {"targets"}))},
      {"[{\"labels\": null, \"targets\": [], \"labels\": {}}]",
       Line(1, FormatText(texts::RepeatedGroupKey, {"labels"}))},
      // "targets".
      {"[{\"targets\": \"a:1\"}]", Line(1, texts::GroupTargetsNotList)},
      {"[{\"targets\":\n  {\"a\": \"b\"}}]", Line(2, texts::GroupTargetsNotList)},
      {"[{\"targets\": 5}]", Line(1, texts::GroupTargetsNotList)},
      {"[{\"targets\": [\n  \"a:1\",\n  80\n]}]", Line(3, texts::GroupTargetNotString)},
      // A number whose end the reader finds on the next line.
      {"[{\"targets\": [80\n\n]}]", Line(1, texts::GroupTargetNotString)},
      {"[{\"targets\": [\"a:1\", [\"b:1\"]]}]", Line(1, texts::GroupTargetNotString)},
      {"[{\"targets\": [\"a:1\", null]}]", Line(1, texts::GroupTargetNotString)},
      {"[{\"targets\": [true]}]", Line(1, texts::GroupTargetNotString)},
      // "labels".
      {"[{\"targets\": [], \"labels\": [\"a\"]}]", Line(1, texts::GroupLabelsNotObject)},
      {"[{\"targets\": [], \"labels\": \"a=b\"}]", Line(1, texts::GroupLabelsNotObject)},
      {"[{\"targets\": [], \"labels\": {\n\"a\":\n1.5}}]", Line(3, FormatText(texts::LabelValueNotString, {"a"}))},
      {"[{\"targets\": [], \"labels\": {\"a\": null}}]", Line(1, FormatText(texts::LabelValueNotString, {"a"}))},
      {"[{\"targets\": [], \"labels\": {\"a\": {\"b\": \"c\"}}}]",
       Line(1, FormatText(texts::LabelValueNotString, {"a"}))},
      {"[{\"targets\": [], \"labels\": {\"a\": false}}]", Line(1, FormatText(texts::LabelValueNotString, {"a"}))},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on, so one run shows every case that differs. An accepted text would
    // give an empty reason and fail here too.
    EXPECT_EQ(Reason(ReadTargetsText(c.text)), c.reason) << c.text;
  }
}

TEST(TargetsFileText, BadLabelsAreRefusedWithTheirLine) {
  const struct {
    std::string labels;
    // Names are shown with control characters escaped, so a line feed in a label's name appears as
    // a backslash and an n and the message stays on one line.
    std::string reason;
  } cases[] = {
      {R"({"1a": "x"})", Line(3, FormatText(texts::BadLabelName, {"1a"}))},
      {R"({"a-b": "x"})", Line(3, FormatText(texts::BadLabelName, {"a-b"}))},
      {R"({"a.b": "x"})", Line(3, FormatText(texts::BadLabelName, {"a.b"}))},
      {R"({"": "x"})", Line(3, FormatText(texts::BadLabelName, {""}))},
      {"{\"\xC3\xA9t\xC3\xA9\": \"x\"}", Line(3, FormatText(texts::BadLabelName, {"\xC3\xA9t\xC3\xA9"}))},
      {R"({"a\nb": "x"})", Line(3, FormatText(texts::BadLabelName, {"a\\nb"}))},
      // Checked like every other name, although left out afterwards.
      {R"({"__meta-x": "x"})", Line(3, FormatText(texts::BadLabelName, {"__meta-x"}))},
      {R"({"target": "x"})", Line(3, FormatText(texts::ReservedLabelName, {"target"}))},
      {R"({"outcome": "x"})", Line(3, FormatText(texts::ReservedLabelName, {"outcome"}))},
      {R"({"le": "x"})", Line(3, FormatText(texts::ReservedLabelName, {"le"}))},
      {R"({"ok": "1", "le": ""})", Line(3, FormatText(texts::ReservedLabelName, {"le"}))},
      {"{\"a\": \"1\",\n\n \"a\": \"2\"}", Line(5, FormatText(texts::RepeatedLabel, {"a"}))},
      {R"({"__x": "1", "__x": "1"})", Line(3, FormatText(texts::RepeatedLabel, {"__x"}))},
      // vantick's own options: a name that is none, a value it does not take,
      // and the label that an every-address group's series carry already.
      {R"({"__vantick_all_adresses": "true"})",
       Line(3, FormatText(texts::UnknownOptionLabel, {"__vantick_all_adresses"}))},
      {R"({"__vantick_all_addresses": "yes"})",
       Line(3, FormatText(texts::BadOptionFlag, {"__vantick_all_addresses"}))},
      {R"({"__vantick_all_addresses": "TRUE"})",
       Line(3, FormatText(texts::BadOptionFlag, {"__vantick_all_addresses"}))},
      {R"({"address": "x", "__vantick_all_addresses": "true"})", Line(2, texts::AddressLabelWithAllAddresses)},
      // The phases: a flag's value, an option that needs another, and the
      // labels that vantick puts on the phases' series. Judged before TLS is
      // looked for, so the same on every build.
      {R"({"__vantick_tls": "1"})", Line(3, FormatText(texts::BadOptionFlag, {"__vantick_tls"}))},
      {R"({"__vantick_first_byte": "yes"})", Line(3, FormatText(texts::BadOptionFlag, {"__vantick_first_byte"}))},
      {R"({"__vantick_tls_insecure": "true"})",
       Line(3, FormatText(texts::UnknownOptionLabel, {"__vantick_tls_insecure"}))},
      {R"({"__vantick_sni": "a.test"})", Line(3, texts::SniOptionWithoutTls)},
      {"{\"__vantick_tls\": \"false\",\n\n \"__vantick_sni\": \"a.test\"}", Line(5, texts::SniOptionWithoutTls)},
      {"{\"__vantick_expect\": \"SSH\",\n \"__vantick_first_byte\": \"false\"}",
       Line(3, texts::ExpectOptionWithoutFirstByte)},
      {R"({"phase": "x", "__vantick_first_byte": "true"})", Line(2, texts::PhaseLabelWithPhases)},
      {R"({"__vantick_expect": "SSH", "phase": ""})", Line(2, texts::PhaseLabelWithPhases)},
  };
  for (const auto& c : cases) {
    // The only target is a good one, so a refusal can come only from the labels.
    const std::string text = "[\n  {\"targets\": [\"a:1\"],\n   \"labels\": " + c.labels + "}\n]";
    EXPECT_EQ(Reason(ReadTargetsText(text)), c.reason) << text;
  }
}

// TLS groups, with the labels that TLS makes vantick's own.
TEST(TargetsFileText, ATlsGroupIsTakenWithItsOptions) {
  const struct {
    std::string name;
    std::string text;
    std::vector<WatchedTarget> targets;
    // Empty when the text must be accepted; otherwise the full reason, and the targets of the case
    // are not looked at.
    std::string refusal;
  } cases[] = {
      {"TLS alone", R"([{"targets": ["a:443"], "labels": {"__vantick_tls": "true"}}])",
       {WithPhases(Watched("a:443"), {true, false, std::nullopt})},
       ""},
      {"TLS with a name, the first bytes and every address, the options in any order",
       "[{\"targets\": [\"a:25\", \"b:25\"],\n  \"labels\": {\"__vantick_sni\": \"mail.test\", \"team\": \"m\",\n"
       "  \"__vantick_expect\": \"220\", \"__vantick_all_addresses\": \"true\",\n  \"__vantick_tls\": \"true\"}}]",
       {EveryAddress(WithPhases(Watched("a:25", {{"team", "m"}}), {true, true, "220"}, "mail.test")),
        EveryAddress(WithPhases(Watched("b:25", {{"team", "m"}}), {true, true, "220"}, "mail.test"))},
       ""},
      {"the same target with and without TLS, and other labels",
       R"([{"targets": ["a:1"], "labels": {"__vantick_tls": "true", "tls": "1"}}, {"targets": ["a:1"]}])",
       {WithPhases(Watched("a:1", {{"tls", "1"}}), {true, false, std::nullopt}), Watched("a:1")},
       ""},
      {"version is vantick's label in a TLS group",
       "[\n  {\"targets\": [\"a:1\"],\n   \"labels\": {\"version\": \"2\", \"__vantick_tls\": \"true\"}}]",
       {},
       Line(2, texts::VersionLabelWithTls)},
      {"the same target with the same labels, with TLS and without",
       "[{\"targets\": [\"a:1\"], \"labels\": {\"__vantick_tls\": \"true\"}},\n {\"targets\": [\"a:1\"]}]",
       {},
       Line(2, FormatText(texts::DuplicateTarget, {"a:1"}))},
  };
  for (const auto& c : cases) {
    const Parsed<std::vector<WatchedTarget>> read = ReadTargetsText(c.text);
    // A refused text holds no targets, so the case ends here before std::get could throw.
    if (!c.refusal.empty()) {
      EXPECT_EQ(Reason(read), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchedTarget>>(read)) << c.name << ": " << Reason(read);
    EXPECT_EQ(std::get<std::vector<WatchedTarget>>(read), c.targets) << c.name;
  }
}

// Each refusal wraps the reason for the target in a text that names the target itself. An empty
// target is judged as one without a port, while ":80" has a port and is refused for its host.
TEST(TargetsFileText, BadTargetsAreRefusedWithTheTargetAndItsLine) {
  const struct {
    std::string target;  // as written inside the JSON string
    // The target as the message shows it: JSON escapes are decoded first, then control characters
    // are escaped again to keep the message on one line.
    std::string shown;
    std::string_view reason;
  } cases[] = {
      {"web1", "web1", texts::TargetWithoutPort},
      {"", "", texts::TargetWithoutPort},
      {"web1:0", "web1:0", texts::BadPort},
      {"web1:65536", "web1:65536", texts::BadPort},
      {"web1:http", "web1:http", texts::BadPort},
      {"bad host:80", "bad host:80", texts::BadHost},
      {":80", ":80", texts::BadHost},
      {"0x7f.1:80", "0x7f.1:80", texts::BadIPv4Target},
      {"::1:22", "::1:22", texts::BadIPv6Target},
      {"[::1:22", "[::1:22", texts::BadIPv6Target},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22", texts::BadIPv6Target},
      // Shown on one line.
      {"web1\\n:80", "web1\\n:80", texts::BadHost},
      {"web1\\u0007:80", "web1\\u0007:80", texts::BadHost},
  };
  for (const auto& c : cases) {
    const std::string text = "[\n  {\"targets\": [\"a:1\"]},\n  {\"targets\": [\n    \"b:1\",\n    \"" + c.target +
                             "\"]}\n]";
    EXPECT_EQ(Reason(ReadTargetsText(text)), Line(5, FormatText(texts::BadListedTarget, {c.shown, c.reason})))
        << text;
  }
}

TEST(TargetsFileText, TheSameTargetWithTheSameLabelsTwiceIsRefusedWhereItComesAgain) {
  const struct {
    std::string name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"in one group", "[{\"targets\": [\"a:1\",\n\"b:1\",\n\"a:1\"]}]",
       Line(3, FormatText(texts::DuplicateTarget, {"a:1"}))},
      {"in two groups without labels",
       "[\n  {\"targets\": [\"a:1\"]},\n  {\"targets\": []},\n  {\n    \"targets\": [\n      \"b:1\",\n      \"a:1\"\n"
       "    ]\n  }\n]",
       Line(7, FormatText(texts::DuplicateTarget, {"a:1"}))},
      {"labels in another order",
       "[{\"targets\": [\"a:1\"], \"labels\": {\"x\": \"1\", \"y\": \"2\"}},\n"
       " {\"labels\": {\"y\": \"2\", \"x\": \"1\"}, \"targets\": [\"a:1\"]}]",
       Line(2, FormatText(texts::DuplicateTarget, {"a:1"}))},
      {"labels that differ only in what is left out",
       "[{\"targets\": [\"[::1]:22\"], \"labels\": {\"__meta\": \"1\", \"x\": \"\"}},\n"
       " {\"targets\": [\"[::1]:22\"]}]",
       Line(2, FormatText(texts::DuplicateTarget, {"[::1]:22"}))},
      {"the target written with an escape", "[{\"targets\": [\"a:1\", \"\\u0061:1\"]}]",
       Line(1, FormatText(texts::DuplicateTarget, {"a:1"}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(ReadTargetsText(c.text)), c.reason) << c.name;
  }
}

TEST(TargetsFileText, SyntaxFaultsAreRefusedWithTheLineOfTheFault) {
  const struct {
    // The texts with a zero byte need the s suffix. Built from a plain literal, the string would
    // stop at that byte and the case would test a shorter text.
    std::string text;
    int line;
    // Only a part is compared, because the rest of the account is the JSON library's own wording.
    std::string fault;  // a part of the JSON reader's account
  } cases[] = {
      {"", 1, "unexpected end of input"},
      {"[\n  {\"targets\": [\"a:1\"]}\n\n\n", 2, "unexpected end of input"},
      {"[\n  {\"targets\": [\"a:1\",]}\n]", 2, "unexpected ']'"},
      {"[\n\n\n\n\n\n  {\"targets\": [\"a:1\"]}\n  {\"targets\": []}\n]", 8, "expected ']'"},
      {"[{\"targets\": [\"a:1\"]}]\n\n[]", 3, "expected end of input"},
      {"[{\"targets\" [\"a:1\"]}]", 1, "expected ':'"},
      {"[{targets: []}]", 1, "invalid literal"},
      {"[{\"targets\": [\"a:1\n\"]}]", 1, "control character U+000A (LF) must be escaped"},
      {"[\n{\"targets\": [],\n \"labels\": {\"a\": \"\xFF\"}}]", 3, "ill-formed UTF-8 byte"},
      {"[\n\n{\"targets\": [\"\xC3\"]}]", 3, "ill-formed UTF-8 byte"},
      {"[{\"targets\": [\"\\ud800:1\"]}]", 1, "surrogate"},
      {"[{\"targets\": [1e999]}]", 1, "number overflow"},
      {"// comment\n[]", 1, "invalid literal"},
      // The reader would end the text at a zero byte.
      {"[]\0"s, 1, "zero byte"},
      {"[\n  {\"targets\": [\"a:1\"]}\n]\n\0["s, 4, "zero byte"},
      {"[\n  {\"targets\": [\"a:\0\"]}\n]"s, 2, "zero byte"},
  };
  for (const auto& c : cases) {
    const std::string reason = Reason(ReadTargetsText(c.text));
    // Formatting with an empty account leaves just the fixed words, which must then be the
    // beginning of the real reason. This holds only while the account comes last in the text.
    const std::string head = Line(c.line, FormatText(texts::TargetsNotJson, {""}));
    EXPECT_EQ(reason.substr(0, head.size()), head) << c.text << "\n" << reason;
    EXPECT_NE(reason.find(c.fault), std::string::npos) << c.text << "\n" << reason;
    // The reader's name for itself and the text it last read stay out.
    EXPECT_EQ(reason.find("json.exception"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("last read"), std::string::npos) << reason;
    // Several of these texts contain line breaks, and none of them may carry over into the
    // message.
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
}

TEST(AddressExpansion, EachAddressOfAnEveryAddressTargetIsATargetOfItsOwn) {
  // Every name the resolver is asked for, in order. The checks use it to prove that targets
  // without the every-address option cause no lookup.
  std::vector<std::string> asked;
  const auto resolve = [&asked](const std::string& name, std::string& failure) {
    asked.push_back(name);
    if (name == "many") return std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.2", "127.0.0.1"};
    if (name == "four") return std::vector<std::string>{"127.0.0.3"};
    failure = "Name or service not known";
    return std::vector<std::string>{};
  };
  // The label must reappear on each target made from this one; the expected lists below repeat it
  // for that.
  const WatchedTarget many = EveryAddress(Watched("many:80", {{"team", "a"}}));
  const WatchedTarget four = EveryAddress(Watched("four:80"));
  const WatchedTarget gone = EveryAddress(Watched("gone:80"));
  const struct {
    std::string name;
    std::vector<WatchedTarget> listed;
    // The family of the source address. Without a value, addresses of both families are kept.
    std::optional<TIdIPVersion> family;
    std::vector<WatchedTarget> expanded;
    std::vector<std::string> asked;
  } cases[] = {
      {"each address once, in the resolver's order",
       {many},
       std::nullopt,
       {EveryAddress(Watched("many:80", {{"team", "a"}}), "127.0.0.1"),
        EveryAddress(Watched("many:80", {{"team", "a"}}), "::1"),
        EveryAddress(Watched("many:80", {{"team", "a"}}), "127.0.0.2")},
       {"many"}},
      {"only the source's family", {many}, Id_IPv6, {EveryAddress(Watched("many:80", {{"team", "a"}}), "::1")}, {"many"}},
      {"no address of the source's family: the name as it is", {four}, Id_IPv6, {four}, {"four"}},
      {"a name that does not resolve: the name as it is", {gone}, std::nullopt, {gone}, {"gone"}},
      {"other targets pass unchanged and are not looked up",
       {Watched("plain:1"), four, Watched("127.0.0.1:2")},
       std::nullopt,
       {Watched("plain:1"), EveryAddress(Watched("four:80"), "127.0.0.3"), Watched("127.0.0.1:2")},
       {"four"}},
  };
  for (const auto& c : cases) {
    // The resolver holds a reference to this vector, so names from the previous case would
    // otherwise still be in it.
    asked.clear();
    EXPECT_EQ(ExpandAddresses(c.listed, resolve, c.family), c.expanded) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    // Each case lists at least one every-address target, the last one between two plain ones, so a
    // single such target anywhere in the list is enough.
    EXPECT_EQ(HasEveryAddressTargets(c.listed), true) << c.name;
  }
  // The counterpart: a list of plain targets alone gives false.
  EXPECT_FALSE(HasEveryAddressTargets({Watched("plain:1")}));
}

// Each test writes in a folder of its own, removed at the end.
class TargetsFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The clock's count makes the name differ between runs, so a folder left behind by an earlier
    // run, or one used by a run at the same time, is not shared.
    folder_ = fs::path(::testing::TempDir()) /
              ("vantick-targets-" + std::string(test->name()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail a test that has otherwise passed.
    fs::remove_all(folder_, ignored);
  }

  // Writes the bytes as given, without translating line ends, and closes the file before
  // returning, so the path can be read or resized at once. A second call with the same name
  // replaces the content.
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The path as UTF-8 on every platform. In C++20 u8string gives char8_t characters, which do not
  // convert to std::string by themselves, hence the copy through iterators.
  static std::string Shown(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  // The refusal of a file as a whole, with its path but no line. Faults within the text use
  // TargetsFileLine instead.
  static std::string Unusable(const fs::path& path, std::string_view reason) {
    return FormatText(texts::TargetsFileUnusable, {Shown(path), reason});
  }

  fs::path folder_;
};

TEST_F(TargetsFileOnDisk, AGoodFileGivesWhatItsTextGives) {
  const std::string text =
      "[\r\n  {\"targets\": [\"localhost:9100\", \"[::1]:9100\"], \"labels\": {\"job\": \"node\"}}\r\n]\r\n";
  // A name needs no .json ending, and only the last extension is looked at: targets.yml.json is
  // read although it contains ".yml". Each name holds the same text with "\r\n" line ends.
  for (const std::string name : {"targets.json", "targets", "targets.yml.json"}) {
    const Parsed<std::vector<WatchedTarget>> read = ReadTargetsFile(Write(name, text));
    ASSERT_TRUE(std::holds_alternative<std::vector<WatchedTarget>>(read)) << name << ": " << Reason(read);
    const std::vector<WatchedTarget> expected = {Watched("localhost:9100", {{"job", "node"}}),
                                                 Watched("[::1]:9100", {{"job", "node"}})};
    EXPECT_EQ(std::get<std::vector<WatchedTarget>>(read), expected) << name;
  }
}

TEST_F(TargetsFileOnDisk, AFaultInTheTextNamesTheFileAndTheLine) {
  const fs::path path = Write("targets.json", "[\r\n  {\"targets\": [\"a:1\"]},\r\n  {\"targets\": [\"a:1\"]}\r\n]");
  EXPECT_EQ(Reason(ReadTargetsFile(path)),
            FormatText(texts::TargetsFileLine, {Shown(path), 3, FormatText(texts::DuplicateTarget, {"a:1"})}));

  const fs::path broken = Write("broken.json", "[\n{\"targets\": [\"a:1\"]\n]");
  const std::string head =
      FormatText(texts::TargetsFileLine, {Shown(broken), 3, FormatText(texts::TargetsNotJson, {""})});
  // Only the beginning is compared, since the JSON reader's own account follows it.
  EXPECT_EQ(Reason(ReadTargetsFile(broken)).substr(0, head.size()), head);
}

// The expected reasons come from the standard error codes rather than from fixed strings, so they
// follow the platform's wording. A missing folder gives the same reason as a missing file, and a
// directory is refused as such. The extension is compared without regard to case: TARGETS.YML is
// refused although its "[]" would be a good list.
TEST_F(TargetsFileOnDisk, FilesThatCannotBeReadAreRefusedWithTheReason) {
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {folder_ / "missing.json", std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {folder_ / "missing" / "targets.json", std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {folder_, std::make_error_code(std::errc::is_a_directory).message()},
      // Refused by name, whether or not it exists and whatever it holds.
      {folder_ / "targets.yml", std::string(texts::TargetsFileYaml)},
      {Write("targets.yaml", "[]"), std::string(texts::TargetsFileYaml)},
      {Write("TARGETS.YML", "[]"), std::string(texts::TargetsFileYaml)},
  };
  for (const auto& c : cases) {
    // The path is compared as part of the message, so each refusal must also name the file it was
    // asked for.
    EXPECT_EQ(Reason(ReadTargetsFile(c.path)), Unusable(c.path, c.reason)) << c.path;
  }
}

TEST_F(TargetsFileOnDisk, AFileLargerThanTheLimitIsRefused) {
  // The limit in whole MiB: the bytes are divided by 1024 * 1024, and a remainder would be
  // dropped, so the message is exact only for a limit of full MiB.
  const std::string tooLarge =
      FormatText(texts::TargetsFileTooLarge, {static_cast<int>(kMaximumTargetsFileBytes / (1024 * 1024))});
  // Fixes the wording and the number. The checks below build their expectation from the same
  // constant and would not notice a changed limit.
  EXPECT_EQ(tooLarge, "file is larger than 64 MiB");

  // Sparse files: nothing of them is written to the disk.
  const fs::path over = Write("over.json", "[]");
  // One byte above the limit, the smallest size that must be refused. The file grows from the two
  // bytes of "[]", and the added part reads as zeros.
  fs::resize_file(over, kMaximumTargetsFileBytes + 1);
  // The reason is the size and not the zero bytes, which shows that the size is judged before the
  // content.
  EXPECT_EQ(Reason(ReadTargetsFile(over)), Unusable(over, tooLarge));

  // At the limit the file is read; its zero bytes are not JSON.
  const fs::path atLimit = Write("at-limit.json", "[]");
  // Exactly at the limit, which still counts as allowed.
  fs::resize_file(atLimit, kMaximumTargetsFileBytes);
  const std::string head =
      FormatText(texts::TargetsFileLine, {Shown(atLimit), 1, FormatText(texts::TargetsNotJson, {""})});
  EXPECT_EQ(Reason(ReadTargetsFile(atLimit)).substr(0, head.size()), head);
}

}  // namespace

// The options form's parser: each option, the host and port rules, the
// family choice, and every kind of usage error.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Options.h"

namespace {

using namespace std::chrono_literals;
using vantick::cli::CommandLine;
using vantick::cli::HelpLines;
using vantick::cli::IsOptionsForm;
using vantick::cli::ParsedCommandLine;
using vantick::cli::ParseOptionsForm;
using vantick::cli::ProbeOptions;
using vantick::cli::RunMode;

// The words go in without a program name, so the first one in a row is already the first option.
// The parser runs directly, without asking IsOptionsForm first, which has a test of its own.
ParsedCommandLine Parse(const std::vector<std::string>& arguments) { return ParseOptionsForm(CommandLine(arguments)); }

// Puts each argument in brackets, so that a failure message shows where one ends and the next
// begins: {"", "-q"} gives "[][-q]", where a plain join would hide the empty argument.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += "[" + argument + "]";
  return text;
}

// Every setting in one text, so that a table row states them all at once.
std::string Described(const ProbeOptions& options) {
  // The fields come in one fixed order, whatever order the options were typed in: -qr --changes
  // --histogram --json reads "q json changes r histogram". The tables spell this text out, so a
  // change of order, spacing or label here breaks their rows. An unset count prints as "-", which
  // no number can be mistaken for.
  std::string text = "count=" + (options.count ? std::to_string(*options.count) : std::string("-"));
  // The "ns" is only a label; the number is the raw tick count of the duration. The rows expect
  // 0.5 seconds as 500000000ns, so they also hold the parser to nanosecond ticks.
  text += " interval=" + (options.interval ? std::to_string(options.interval->count()) + "ns" : std::string("-"));
  text += " timeout=" + std::to_string(options.connectTimeoutMs);
  text += options.family == Id_IPv6 ? " v6" : " v4";
  // A switch adds its word only when it is set. Where a row is compared as a whole, a missing word
  // therefore claims that the switch is off. The targets, the spread and the family of -A's
  // addresses are not part of this text; they are checked by the tests that read them directly.
  if (options.timestamps) text += " D";
  if (options.microseconds) text += " u";
  if (options.quiet) text += " q";
  if (options.jsonLines) text += " json";
  if (options.changesOnly) text += " changes";
  if (options.resolveEveryProbe) text += " r";
  if (options.histogram) text += " histogram";
  if (!options.local.address.empty()) text += " source=" + options.local.address;
  if (!options.local.interfaceName.empty()) text += " interface=" + options.local.interfaceName;
  // Host and client are printed apart because they can differ: [::1] stays bracketed as the host
  // and becomes ::1 for the client. The port is the text, not a number, so "$50" shows up
  // unchanged.
  text += " host=" + options.host + " client=" + options.clientHost + " port=" + options.portText;
  return text;
}

// One command line and what Described should say of it. Some tests compare the settings with the
// whole text, others only look for them as a fragment of it.
struct ParseCase {
  std::vector<std::string> arguments;
  std::string settings;
};

TEST(OptionsForm, IsTheFormWhoseFirstArgumentIsAnOptionOrTheEndOfOptions) {
  // Many of these lines are wrong as options, such as --count without a value or -t, which the
  // tool does not have. They must still be claimed by this form, since it is the options parser
  // that then names the mistake, as in "unknown option -t".
  const std::vector<std::vector<std::string>> optionsForm = {
      {"-c", "3", "127.0.0.1", "22"}, {"-c3"},      {"--count=3"}, {"--count"}, {"-qx"},  {"-4"},  {"-6"},
      {"-D"},                         {"-u"},       {"-q"},        {"-i"},      {"-w"},   {"-h"},  {"-V"},
      {"--json"},                     {"--help=x"}, {"--"},        {"--", "-x", "22"},
      {"--changes"},                  {"-r"},       {"--resolve-every-probe"}, {"--histogram"},
      // Empty arguments do not count, as in the plain form.
      {"", "-q", "127.0.0.1", "22"},
      // No host begins with "-": what starts with it and is no option of
      // the tool is an unknown option of this form, never a host.
      {"-"},       {"-x", "22"}, {"-1", "22"}, {"--c"}, {"--bogus", "22"}, {"--helphhh", "80"}, {"---", "1"},
      {"-Xq"},     {"--Count=3"}, {"-t", "127.0.0.1", "80"}, {"-n", "3", "127.0.0.1", "80"},
  };
  for (const auto& arguments : optionsForm) EXPECT_TRUE(IsOptionsForm(CommandLine(arguments))) << Joined(arguments);
  // With no arguments there is no first one to begin with "-", so the empty line belongs to the
  // plain form. A "--" in second place does not count either, and "+" does not introduce an
  // option.
  const std::vector<std::vector<std::string>> plainForm = {
      {}, {"127.0.0.1", "22"}, {"127.0.0.1", "-c", "3"}, {"localhost", "--", "22"}, {"+x", "22"},
  };
  for (const auto& arguments : plainForm) EXPECT_FALSE(IsOptionsForm(CommandLine(arguments))) << Joined(arguments);
}

TEST(OptionsForm, EachOptionAloneAndTogether) {
  // The tail of a line that changes no default: a time-out of 2000 ms and IPv4. It starts with a
  // space because it is joined straight onto "interval=-". Count and interval have no default
  // number here; they stay unset until an option gives them.
  const std::string plain = " timeout=2000 v4 host=h client=h port=p";
  // Besides the single options, the rows fix how they combine. A value may follow as the next
  // argument, after "=" or directly behind the letter (-c 3, --count=3, -c3); letters may be
  // bundled (-Duq); and a repeated option takes its last value, so -c 1 -c 2 gives 2. An IPv6
  // source turns the family to v6 without -6.
  const std::vector<ParseCase> cases = {
      {{"--", "h", "p"}, "count=- interval=-" + plain},
      {{"-c", "3", "h", "p"}, "count=3 interval=-" + plain},
      {{"--count", "3", "h", "p"}, "count=3 interval=-" + plain},
      {{"--count=3", "h", "p"}, "count=3 interval=-" + plain},
      {{"-c3", "h", "p"}, "count=3 interval=-" + plain},
      {{"-c", "1", "-c", "2", "h", "p"}, "count=2 interval=-" + plain},
      {{"-i", "0.5", "h", "p"}, "count=- interval=500000000ns" + plain},
      {{"--interval", "2", "h", "p"}, "count=- interval=2000000000ns" + plain},
      {{"-w", "300", "h", "p"}, "count=- interval=- timeout=300 v4 host=h client=h port=p"},
      {{"--timeout", "300", "h", "p"}, "count=- interval=- timeout=300 v4 host=h client=h port=p"},
      {{"-4", "h", "p"}, "count=- interval=-" + plain},
      {{"-6", "h", "p"}, "count=- interval=- timeout=2000 v6 host=h client=h port=p"},
      {{"-D", "h", "p"}, "count=- interval=- timeout=2000 v4 D host=h client=h port=p"},
      {{"--timestamp", "h", "p"}, "count=- interval=- timeout=2000 v4 D host=h client=h port=p"},
      {{"-u", "h", "p"}, "count=- interval=- timeout=2000 v4 u host=h client=h port=p"},
      {{"--micro", "h", "p"}, "count=- interval=- timeout=2000 v4 u host=h client=h port=p"},
      {{"-q", "h", "p"}, "count=- interval=- timeout=2000 v4 q host=h client=h port=p"},
      {{"--quiet", "h", "p"}, "count=- interval=- timeout=2000 v4 q host=h client=h port=p"},
      {{"--json", "h", "p"}, "count=- interval=- timeout=2000 v4 json host=h client=h port=p"},
      {{"--changes", "h", "p"}, "count=- interval=- timeout=2000 v4 changes host=h client=h port=p"},
      {{"-r", "h", "p"}, "count=- interval=- timeout=2000 v4 r host=h client=h port=p"},
      {{"--resolve-every-probe", "h", "p"}, "count=- interval=- timeout=2000 v4 r host=h client=h port=p"},
      {{"--histogram", "h", "p"}, "count=- interval=- timeout=2000 v4 histogram host=h client=h port=p"},
      {{"-S", "10.0.0.1", "h", "p"}, "count=- interval=- timeout=2000 v4 source=10.0.0.1 host=h client=h port=p"},
      {{"--source=2001:db8::5", "h", "p"},
       "count=- interval=- timeout=2000 v6 source=2001:db8::5 host=h client=h port=p"},
      {{"-I", "eth0", "h", "p"}, "count=- interval=- timeout=2000 v4 interface=eth0 host=h client=h port=p"},
      {{"--interface", "lo", "-S", "127.0.0.2", "h", "p"},
       "count=- interval=- timeout=2000 v4 source=127.0.0.2 interface=lo host=h client=h port=p"},
      {{"-qr", "--changes", "--histogram", "--json", "h", "p"},
       "count=- interval=- timeout=2000 v4 q json changes r histogram host=h client=h port=p"},
      {{"-Duq", "-c", "5", "-i", "1.5", "-w", "100", "--json", "h", "p"},
       "count=5 interval=1500000000ns timeout=100 v4 D u q json host=h client=h port=p"},
      // Options only before the host: what follows the port is ignored,
      // options included.
      {{"-q", "h", "p", "-c", "5", "extra"}, "count=- interval=- timeout=2000 v4 q host=h client=h port=p"},
      // "--" ends the options; a host that starts with "-" needs it.
      {{"-q", "--", "-h", "p"}, "count=- interval=- timeout=2000 v4 q host=-h client=-h port=p"},
      {{"--", "--", "p"}, "count=- interval=- timeout=2000 v4 host=-- client=-- port=p"},
      {{"--", "-x", "80"}, "count=- interval=- timeout=2000 v4 host=-x client=-x port=80"},
      // The port text is kept as typed; the driver reads it.
      {{"-q", "h", "$50"}, "count=- interval=- timeout=2000 v4 q host=h client=h port=$50"},
  };
  for (const ParseCase& parseCase : cases) {
    const ParsedCommandLine parsed = Parse(parseCase.arguments);
    EXPECT_EQ(parsed.mode, RunMode::Probe) << Joined(parseCase.arguments);
    // These checks do not stop the test, so one wrong row still lets the later rows report.
    EXPECT_FALSE(parsed.usageError) << Joined(parseCase.arguments) << ": " << parsed.usageError.value_or("");
    // The whole text is compared, so an option that also changed some other printed setting would
    // fail its row.
    EXPECT_EQ(Described(parsed.probe), parseCase.settings) << Joined(parseCase.arguments);
  }
}

// Checks the accepted edge of each range and how digits are read. Leading zeros do not mean octal,
// so 010 is ten, and they do not count towards the size, so 000000000000001 is one second.
// Decimals beyond the ninth are dropped, not rounded up or refused: 0.1234567891 gives
// 123456789ns. The largest interval, 999999999.999999999, is 999999999999999999ns, which still
// fits a signed 64-bit count.
TEST(OptionsForm, NumbersAreReadStrictly) {
  const std::vector<ParseCase> good = {
      {{"-c", "1"}, "count=1"},
      {{"-c", "010"}, "count=10"},
      {{"-c", "2147483647"}, "count=2147483647"},
      {{"-i", "0.1"}, "interval=100000000ns"},
      {{"-i", ".25"}, "interval=250000000ns"},
      {{"-i", "3."}, "interval=3000000000ns"},
      {{"-i", "0.1234567891"}, "interval=123456789ns"},
      {{"-i", "000000000000001"}, "interval=1000000000ns"},
      {{"-i", "999999999"}, "interval=999999999000000000ns"},
      {{"-i", "999999999.999999999"}, "interval=999999999999999999ns"},
      {{"-w", "1"}, "timeout=1"},
      {{"-w", "2147483647"}, "timeout=2147483647"},
  };
  for (const ParseCase& parseCase : good) {
    // The row is const, so a copy takes the host and port. Without them each line would end in the
    // error about the missing host and port instead of showing how the number was read.
    std::vector<std::string> arguments = parseCase.arguments;
    arguments.insert(arguments.end(), {"h", "p"});
    const ParsedCommandLine parsed = Parse(arguments);
    // The message dereferences the error only when the assertion fails, which is just when there
    // is one. A failure here ends the test, so the rows after it are not run.
    ASSERT_FALSE(parsed.usageError) << Joined(arguments) << ": " << *parsed.usageError;
    // Only the fragment is looked for, since the row is about one number and leaves the other
    // settings to the test above.
    EXPECT_NE(Described(parsed.probe).find(parseCase.settings), std::string::npos)
        << Joined(arguments) << " gave " << Described(parsed.probe);
  }
}

// A command line that must be refused and the exact message for it. The wording is part of the
// check, so a reworded message has to be changed here too.
struct ErrorCase {
  std::vector<std::string> arguments;
  std::string problem;
};

TEST(OptionsForm, UsageErrorsNameTheProblem) {
  // Each text stops before the rejected value, and the rows add that value in quotes as it was
  // typed: -c 0x10 ends in "not '0x10'".
  const std::string badCount = "the count must be a whole number from 1 to 2147483647, not ";
  const std::string badInterval = "the interval must be a number of seconds such as 2 or 0.5, not ";
  const std::string badTimeout = "the time-out must be a whole number of milliseconds from 1 to 2147483647, not ";
  // Mistakes in the options come first, then those that need the host, the port and the families
  // together. The value of -c is taken before anything asks whether it looks like an option, so -c
  // -1 complains of the count while -q -1 complains of an unknown option. A port of 0 is refused
  // with -4 -6, because that run builds targets with numeric ports; a run of one plain host and
  // port keeps the text unread.
  const std::vector<ErrorCase> cases = {
      // The first argument decides the form: starting with "-", it is an
      // option, and one the tool does not have is a usage error.
      {{"-x", "127.0.0.1", "80"}, "unknown option -x"},
      {{"-t", "127.0.0.1", "80"}, "unknown option -t"},
      {{"-n", "3", "127.0.0.1", "80"}, "unknown option -n"},
      {{"--nosuch", "127.0.0.1", "80"}, "unknown option --nosuch"},
      {{"-", "80"}, "unknown option -"},
      {{"-1", "22"}, "unknown option -1"},
      {{"--changes=1", "h", "p"}, "option --changes takes no value"},
      {{"--resolve", "h", "p"}, "unknown option --resolve"},
      {{"-q", "-x", "h", "p"}, "unknown option -x"},
      {{"-c", "1", "--bogus", "h", "p"}, "unknown option --bogus"},
      {{"-qx", "h", "p"}, "unknown option -x"},
      // After an option a host never starts with "-" unless "--" came
      // first; a number is no exception.
      {{"-q", "-1", "22"}, "unknown option -1"},
      {{"-q", "-", "22"}, "unknown option -"},
      {{"-c"}, "option -c needs a value"},
      {{"-q", "--count"}, "option --count needs a value"},
      {{"-c", "0", "h", "p"}, badCount + "'0'"},
      {{"-c", "-1", "h", "p"}, badCount + "'-1'"},
      {{"-c", "+3", "h", "p"}, badCount + "'+3'"},
      {{"-c", "3.0", "h", "p"}, badCount + "'3.0'"},
      {{"-c", "0x10", "h", "p"}, badCount + "'0x10'"},
      {{"-c", "2147483648", "h", "p"}, badCount + "'2147483648'"},
      // An option takes the next argument as its value, whatever it is.
      {{"-c", "-q", "h", "p"}, badCount + "'-q'"},
      {{"-i", "abc", "h", "p"}, badInterval + "'abc'"},
      {{"-i", ".", "h", "p"}, badInterval + "'.'"},
      {{"-i", "1e3", "h", "p"}, badInterval + "'1e3'"},
      {{"-i", "1.2.3", "h", "p"}, badInterval + "'1.2.3'"},
      {{"-i", "-1", "h", "p"}, badInterval + "'-1'"},
      {{"-i", "1000000000", "h", "p"}, "the interval must be less than 1000000000 seconds, not '1000000000'"},
      {{"-i", "0001000000000.5", "h", "p"},
       "the interval must be less than 1000000000 seconds, not '0001000000000.5'"},
      {{"-i", "99999999999999999999999", "h", "p"},
       "the interval must be less than 1000000000 seconds, not '99999999999999999999999'"},
      {{"-i", "0.099", "h", "p"}, "the interval must be at least 0.1 seconds, not '0.099'"},
      {{"-i", "0", "h", "p"}, "the interval must be at least 0.1 seconds, not '0'"},
      {{"-w", "0", "h", "p"}, badTimeout + "'0'"},
      {{"-w", "2.5", "h", "p"}, badTimeout + "'2.5'"},
      {{"-q"}, "the host and the port are missing"},
      {{"--"}, "the host and the port are missing"},
      {{"-q", "127.0.0.1"}, "the port is missing after the host 127.0.0.1"},
      {{"-4", "-6", "127.0.0.1", "22"}, "-4 with -6 probes a name over both families; 127.0.0.1 is an address of one"},
      {{"-6", "-4", "-q", "[::1]:22", "h:22"}, "-4 with -6 probes a name over both families; [::1] is an address of one"},
      {{"-4", "-6", "h", "0"}, "the port must be a whole number from 1 to 65535, not '0'"},
      {{"-A", "-r", "h", "22"},
       "-r looks a name up before every probe of one target; with several targets, -A, or -4 with -6, each name is "
       "looked up once"},
      {{"-4", "-6", "-r", "h:22"},
       "-r looks a name up before every probe of one target; with several targets, -A, or -4 with -6, each name is "
       "looked up once"},
      {{"-6", "127.0.0.1", "22"}, "-6 cannot probe the IPv4 address 127.0.0.1"},
      {{"-4", "::1", "22"}, "-4 cannot probe the IPv6 address ::1"},
      {{"-4", "[::1]", "22"}, "-4 cannot probe the IPv6 address [::1]"},
      {{"-4", "fe80::1%lo", "22"}, "-4 cannot probe the IPv6 address fe80::1%lo"},
      {{"--json=maybe", "h", "p"}, "option --json takes no value"},
      {{"-q", "--quiet=1", "h", "p"}, "option --quiet takes no value"},
      // Only a whole long name is an option, never a prefix of one.
      {{"-q", "--cou", "3", "h", "p"}, "unknown option --cou"},
      {{"-q", "--cou=3", "h", "p"}, "unknown option --cou"},
      {{"-q", "--js=1", "h", "p"}, "unknown option --js"},
      {{"-q", "--t", "h", "p"}, "unknown option --t"},
      // The source: an address as the strict reader takes it, of the
      // target's family.
      {{"-S", "localhost", "h", "p"}, "the source must be an IPv4 or IPv6 address, not 'localhost'"},
      {{"-S", "[::1]", "h", "p"}, "the source must be an IPv4 or IPv6 address, not '[::1]'"},
      {{"-S", "fe80::1%lo", "h", "p"}, "the source must be an IPv4 or IPv6 address, not 'fe80::1%lo'"},
      {{"-S", "010.0.0.1", "h", "p"}, "the source must be an IPv4 or IPv6 address, not '010.0.0.1'"},
      {{"-S", "::1", "127.0.0.1", "22"}, "the IPv6 source address ::1 cannot probe the IPv4 address 127.0.0.1"},
      {{"-S", "127.0.0.1", "[::1]", "22"}, "the IPv4 source address 127.0.0.1 cannot probe the IPv6 address [::1]"},
      {{"-S", "127.0.0.1", "h:1", "[::1]:2"},
       "the IPv4 source address 127.0.0.1 cannot probe the IPv6 address [::1]"},
      {{"-4", "-S", "::1", "h", "p"}, "-4 cannot probe from the IPv6 source address ::1"},
      {{"-S", "127.0.0.1", "-6", "h", "p"}, "-6 cannot probe from the IPv4 source address 127.0.0.1"},
      {{"-q", "-S"}, "option -S needs a value"},
  };
  for (const ErrorCase& errorCase : cases) {
    const ParsedCommandLine parsed = Parse(errorCase.arguments);
    // This has to be an ASSERT, because the lines below dereference the error. When a line is
    // wrongly accepted, the message shows the settings it was read as.
    ASSERT_TRUE(parsed.usageError) << Joined(errorCase.arguments) << " gave " << Described(parsed.probe);
    EXPECT_EQ(*parsed.usageError, errorCase.problem) << Joined(errorCase.arguments);
    // Runs even when the wording above did not match, so a message that spills over into a second
    // line is reported as such.
    EXPECT_EQ(parsed.usageError->find('\n'), std::string::npos) << "one line";
  }
}

// The targets of a run in one text: "typed=host/client:port/v4|v6", one per
// target; empty for a run of one host and port.
std::string TargetsDescribed(const ProbeOptions& options) {
  std::string text;
  for (const auto& target : options.targets) {
    // The space goes between targets only, so a single target has no trailing space and an empty
    // list stays an empty text.
    if (!text.empty()) text += " ";
    // Here the port is already a number, unlike the port text in Described. The typed form stands
    // first because it can differ from the host: [::1]:80 has the host [::1], the client host ::1
    // and the port 80.
    text += target.typed + "=" + target.host + "/" + target.clientHost + ":" + std::to_string(target.port) +
            (target.family == Id_IPv6 ? "/v6" : "/v4");
  }
  return text;
}

// The operands are read in one of two ways. If the first has no port of its own and there is no
// -p, the first two are host and port and the rest is ignored, so h 80 x:1 probes h on port 80.
// Otherwise each operand is a target, and -p supplies the port for those without one; a port
// written on the target wins, so -p 22 h:80 uses 80. The pair "h 80" after -p is the exception.
TEST(OptionsForm, OperandsAreOneHostAndPortOrSeveralTargets) {
  // Each row fills one of the two expectations and leaves the other empty.
  struct TargetsCase {
    std::vector<std::string> arguments;
    // The run of one target ("host=.. port=..") or the targets.
    std::string oneTarget;
    std::string targets;
  };
  // Duplicates are found after -p has been applied: with -p 80, "h" and "h:80" are typed
  // differently but come to the same host and port, and the run falls back to one target. A bare
  // IPv6 address has no port in spite of its colons, so ::1 takes 9 from -p, while [::1]:80 keeps
  // 80. Families are chosen per target, so one run can mix v4 and v6.
  const std::vector<TargetsCase> cases = {
      // A first operand without a port of its own, and no -p: host and port.
      {{"-q", "h", "80", "x:1"}, "host=h client=h port=80", ""},
      // HOST:PORT alone, or -p with one host: one target, as host and port.
      {{"-q", "h:80"}, "host=h client=h port=80", ""},
      {{"-q", "[::1]:80"}, "host=[::1] client=::1 port=80", ""},
      {{"-p", "22", "h"}, "host=h client=h port=22", ""},
      {{"-p", "22", "h:80"}, "host=h client=h port=80", ""},
      // -p with exactly two operands, the second a number: host and port.
      {{"-p", "22", "h", "80"}, "host=h client=h port=80", ""},
      // A target given twice is one target.
      {{"-q", "h:80", "h:80"}, "host=h client=h port=80", ""},
      {{"-p", "80", "h", "h:80"}, "host=h client=h port=80", ""},
      // Several targets.
      {{"-p", "22", "web1", "web2", "db1"}, "", "web1=web1/web1:22/v4 web2=web2/web2:22/v4 db1=db1/db1:22/v4"},
      {{"-q", "h:80", "h:443"}, "", "h:80=h/h:80/v4 h:443=h/h:443/v4"},
      {{"-p", "22", "h", "g:80"}, "", "h=h/h:22/v4 g:80=g/g:80/v4"},
      {{"-p", "9", "[::1]:80", "127.0.0.1:80", "::1", "fe80::1%lo"},
       "",
       "[::1]:80=[::1]/::1:80/v6 127.0.0.1:80=127.0.0.1/127.0.0.1:80/v4 ::1=::1/::1:9/v6 "
       "fe80::1%lo=fe80::1%lo/fe80::1%lo:9/v6"},
      {{"-6", "-q", "a:1", "b:2"}, "", "a:1=a/a:1/v6 b:2=b/b:2/v6"},
  };
  for (const TargetsCase& c : cases) {
    const ParsedCommandLine parsed = Parse(c.arguments);
    ASSERT_FALSE(parsed.usageError) << Joined(c.arguments) << ": " << *parsed.usageError;
    // Checked for the one-target rows too: such a run must leave the target list empty and use the
    // host and port fields instead.
    EXPECT_EQ(TargetsDescribed(parsed.probe), c.targets) << Joined(c.arguments);
    // A row of several targets leaves this text empty, and then the single host and port are not
    // looked at.
    if (!c.oneTarget.empty()) {
      EXPECT_NE(Described(parsed.probe).find(c.oneTarget), std::string::npos)
          << Joined(c.arguments) << " gave " << Described(parsed.probe);
    }
  }
}

// Once a target may stand for several addresses, even one host goes into the target list, whereas
// a plain h 80 leaves it empty. -4 with -6 asks for each family, and -A for every address; when -A
// is combined with both, -A decides the spread.
TEST(OptionsForm, BothFamiliesAndEveryAddressSpreadEachTargetOverSeveral) {
  using vantick::cli::AddressSpread;
  struct SpreadCase {
    std::vector<std::string> arguments;
    AddressSpread spread;
    // "-", or the one family of -A's addresses.
    const char* everyAddressFamily;
    std::string targets;
  };
  // With -A, one family option narrows the addresses to that family, and both together narrow
  // nothing, hence the "-" in the row -4 -A -6. Repeating an option changes nothing: -6 -4 -6 is
  // the same as -4 -6. When host and port are separate operands, the typed form is put together
  // from them, with brackets around an IPv6 address: ::1 80 becomes [::1]:80.
  const std::vector<SpreadCase> cases = {
      {{"-q", "h", "80"}, AddressSpread::FirstAddress, "-", ""},
      {{"-4", "-6", "h", "80"}, AddressSpread::EachFamily, "-", "h:80=h/h:80/v4"},
      {{"-6", "-4", "-6", "h:80", "g:81"}, AddressSpread::EachFamily, "-", "h:80=h/h:80/v4 g:81=g/g:81/v4"},
      {{"-A", "h", "80"}, AddressSpread::EveryAddress, "-", "h:80=h/h:80/v4"},
      {{"--all-addresses", "-p", "80", "h"}, AddressSpread::EveryAddress, "-", "h=h/h:80/v4"},
      {{"-A", "-6", "h", "80"}, AddressSpread::EveryAddress, "v6", "h:80=h/h:80/v6"},
      {{"-4", "-A", "h", "80"}, AddressSpread::EveryAddress, "v4", "h:80=h/h:80/v4"},
      {{"-4", "-A", "-6", "h", "80"}, AddressSpread::EveryAddress, "-", "h:80=h/h:80/v4"},
      // An address is its own one address.
      {{"-A", "::1", "80"}, AddressSpread::EveryAddress, "-", "[::1]:80=::1/::1:80/v6"},
  };
  for (const SpreadCase& c : cases) {
    const ParsedCommandLine parsed = Parse(c.arguments);
    ASSERT_FALSE(parsed.usageError) << Joined(c.arguments) << ": " << *parsed.usageError;
    EXPECT_EQ(parsed.probe.spread, c.spread) << Joined(c.arguments);
    const std::optional<TIdIPVersion> family = parsed.probe.everyAddressFamily;
    // An unset family has to be told apart from v4, so the optional is tested before it is read.
    // EXPECT_STREQ compares the characters; EXPECT_EQ would compare the two pointers.
    EXPECT_STREQ(!family ? "-" : *family == Id_IPv6 ? "v6" : "v4", c.everyAddressFamily) << Joined(c.arguments);
    EXPECT_EQ(TargetsDescribed(parsed.probe), c.targets) << Joined(c.arguments);
  }
}

TEST(OptionsForm, TargetsThatAreUsageErrorsAreNamed) {
  // In the first row h:80 brings its own port, which makes every operand a target, so g is missing
  // one; had g come first, the next operand would have been read as its port. The accepted ports
  // run from 1 to 65535, and 0, 65536, a service name and an empty port are each refused. The
  // message quotes the whole target when the port was written on it, and only the port when it
  // came from -p.
  const std::vector<ErrorCase> cases = {
      {{"-q", "h:80", "g"}, "the target g has no port (HOST:PORT, or -p PORT)"},
      {{"--", "[::1]:80", "::1"}, "the target ::1 has no port (HOST:PORT, or -p PORT)"},
      {{"-q", "h:0", "g:1"}, "the port of the target h:0 must be a whole number from 1 to 65535"},
      {{"-q", "h:65536"}, "the port of the target h:65536 must be a whole number from 1 to 65535"},
      {{"-q", "h:http"}, "the port of the target h:http must be a whole number from 1 to 65535"},
      {{"-q", "h:"}, "the port of the target h: must be a whole number from 1 to 65535"},
      {{"-q", ":80"}, "the target :80 has no host"},
      {{"-q", "[]:80"}, "the target []:80 has no host"},
      {{"-p", "0", "h"}, "the port must be a whole number from 1 to 65535, not '0'"},
      {{"-p", "65536", "h"}, "the port must be a whole number from 1 to 65535, not '65536'"},
      {{"-p", "x", "h"}, "the port must be a whole number from 1 to 65535, not 'x'"},
      {{"-4", "-q", "h:1", "[::1]:2"}, "-4 cannot probe the IPv6 address [::1]"},
      {{"-6", "-p", "1", "h", "127.0.0.1"}, "-6 cannot probe the IPv4 address 127.0.0.1"},
      {{"-r", "h:1", "g:1"},
       "-r looks a name up before every probe of one target; with several targets, -A, or -4 with -6, each name is "
       "looked up once"},
  };
  for (const ErrorCase& errorCase : cases) {
    const ParsedCommandLine parsed = Parse(errorCase.arguments);
    ASSERT_TRUE(parsed.usageError) << Joined(errorCase.arguments) << " gave " << Described(parsed.probe);
    EXPECT_EQ(*parsed.usageError, errorCase.problem) << Joined(errorCase.arguments);
  }
}

// A request for help or the version is honoured even when the line has mistakes before it (-c 0
// -h) or after it (-h -c), and no usage error is kept. It also counts inside a bundle, as in -qh.
// So the parser cannot simply return at the first mistake it meets.
TEST(OptionsForm, HelpAndVersionWinOverWhatElseTheLineHolds) {
  const std::vector<std::pair<std::vector<std::string>, RunMode>> cases = {
      {{"-h"}, RunMode::Help},
      {{"--help"}, RunMode::Help},
      {{"-V"}, RunMode::Version},
      {{"--version"}, RunMode::Version},
      {{"-h", "-c"}, RunMode::Help},
      {{"-c", "0", "-h", "h", "p"}, RunMode::Help},
      {{"-q", "-x", "--help"}, RunMode::Help},
      {{"-4", "-6", "-V", "127.0.0.1", "1"}, RunMode::Version},
      {{"-qh", "extra"}, RunMode::Help},
  };
  for (const auto& [arguments, mode] : cases) {
    const ParsedCommandLine parsed = Parse(arguments);
    EXPECT_EQ(parsed.mode, mode) << Joined(arguments);
    EXPECT_FALSE(parsed.usageError) << Joined(arguments);
  }
  // After the host, "-h" is an argument like any other.
  const ParsedCommandLine late = Parse({"-q", "h", "p", "-h"});
  // The options ended at the host, so this stays a probe and the trailing -h is ignored along with
  // whatever else follows the port.
  EXPECT_EQ(late.mode, RunMode::Probe);
  EXPECT_FALSE(late.usageError);
}

TEST(OptionsForm, TheFamilyFollowsAnIPv6AddressUnlessAnOptionChoosesIt) {
  const std::vector<ParseCase> cases = {
      {{"-q", "::1", "22"}, "v6 q host=::1 client=::1"},
      {{"-q", "[::1]", "22"}, "v6 q host=[::1] client=::1"},
      {{"-q", "fe80::1%lo", "22"}, "v6 q host=fe80::1%lo client=fe80::1%lo"},
      {{"-q", "[fe80::1%lo]", "22"}, "v6 q host=[fe80::1%lo] client=fe80::1%lo"},
      {{"-q", "::ffff:127.0.0.1", "22"}, "v6 q host=::ffff:127.0.0.1 client=::ffff:127.0.0.1"},
      {{"-6", "-q", "[::1]", "22"}, "v6 q host=[::1] client=::1"},
      {{"-6", "-q", "localhost", "22"}, "v6 q host=localhost client=localhost"},
      {{"-6", "-6", "-q", "localhost", "22"}, "v6 q host=localhost client=localhost"},
      {{"-4", "-q", "localhost", "22"}, "v4 q host=localhost client=localhost"},
      {{"-4", "-q", "127.0.0.1", "22"}, "v4 q host=127.0.0.1 client=127.0.0.1"},
      // A name is looked up in the source address's family.
      {{"-S", "::1", "-q", "localhost", "22"}, "v6 q source=::1 host=localhost"},
      {{"-S", "::1", "-6", "-q", "localhost", "22"}, "v6 q source=::1 host=localhost"},
      {{"-S", "127.0.0.2", "-q", "localhost", "22"}, "v4 q source=127.0.0.2 host=localhost"},
      {{"-S", "::1", "-q", "[::1]", "22"}, "v6 q source=::1 host=[::1]"},
      {{"-q", "127.0.0.1", "22"}, "v4 q host=127.0.0.1 client=127.0.0.1"},
      // Not addresses: names, which the resolver would look up.
      {{"-q", "[::1", "22"}, "v4 q host=[::1 client=[::1"},
      {{"-q", "fe80::1%", "22"}, "v4 q host=fe80::1% client=fe80::1%"},
      {{"-q", "[]", "22"}, "v4 q host=[] client=[]"},
  };
  for (const ParseCase& parseCase : cases) {
    const ParsedCommandLine parsed = Parse(parseCase.arguments);
    ASSERT_FALSE(parsed.usageError) << Joined(parseCase.arguments) << ": " << *parsed.usageError;
    EXPECT_NE(Described(parsed.probe).find(parseCase.settings), std::string::npos)
        << Joined(parseCase.arguments) << " gave " << Described(parsed.probe);
  }
}

// Reads the help as a user would see it: line width, one entry per option at the start of a line,
// and the fixed passages on exit codes and statistics.
TEST(OptionsForm, TheHelpListsEveryOptionWithinEightyColumns) {
  const std::vector<std::string> lines = HelpLines();
  std::string text;
  for (const std::string& line : lines) {
    // The size is in bytes, which equals the number of columns as long as the help is plain ASCII.
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // The line ends are put back so that the search below can tell the start of a line by the "\n"
    // before it. An entry on the very first line would not be found this way.
    text += line + "\n";
  }
  // The spaces are part of the check. Those in front fix the column, with long-only options
  // indented to line up behind the short ones, and those behind make sure that the name ends
  // there, so a longer option that begins the same way does not match.
  const std::vector<std::string> entries = {
      "  -c, --count N ",    "  -i, --interval S ", "  -w, --timeout MS ", "  -4  ",         "  -6  ",
      "  -D, --timestamp  ", "  -u, --micro  ",     "  -q, --quiet  ",     "      --json  ", "  -h, --help  ",
      "  -V, --version  ",   "      --changes  ",  "  -r, --resolve-every-probe ", "      --histogram  ",
      "  -p, --port PORT ",  "      --tls  ",      "      --sni NAME ",  "      --ca FILE ",
      "      --tls-insecure  ", "      --first-byte  ", "      --expect TEXT ",
  };
  for (const std::string& entry : entries) EXPECT_NE(text.find("\n" + entry), std::string::npos) << entry;
  EXPECT_NE(text.find("Exit codes"), std::string::npos);
  EXPECT_NE(text.find("--- <host>:<port> vantick statistics ---"), std::string::npos);
}

}  // namespace

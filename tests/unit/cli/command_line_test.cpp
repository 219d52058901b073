/*
 * Tests parse_command_line, the command-line parser from cli/commands.h, by feeding it argument
 * lists and checking both its outcome and the text it writes. The parse helper puts a program path
 * in front of each list, as argv has it, and collects the outcome and the two output strings in a
 * Parsed value. The outcome either holds a parsed Cli, compared field by field with an expected
 * value, or holds no Cli and an exit status: 2 for usage errors, 0 for help and version. Usage
 * errors and the bare short help must appear only in err, while help and version must appear only
 * in out. store::shown_name supplies the masked form that any printed program name must take.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "cli/commands.h"
#include "store/shown.h"

namespace tavrin::cli {
namespace {

using Args = std::vector<std::string>;

// Gathers all that one parse_command_line call produces, so each test can check the outcome and
// both streams together.
struct Parsed {
  // Tests treat this as true when a Cli was parsed; when it is false they read exit_status,
  // expecting 0 or 2.
  ParseOutcome outcome;
  // Stand for standard output and standard error. Both start empty, so a test that expects ""
  // proves the parser wrote nothing to that stream.
  std::string out, err;
};

// The program path is inserted as element zero because the parser takes the usage name from it.
// The default is a full path, so every usage text also shows that the directory part is dropped.
Parsed parse(Args args, const std::string& program = "/usr/bin/tavrin") {
  args.insert(args.begin(), program);
  Parsed p;
  p.outcome = parse_command_line(args, p.out, p.err);
  return p;
}

// Builds the failure-message label for a case, such as "search -l 3" for {"search", "-l", "3"}.
std::string joined(const Args& args) {
  std::string s;
  // The separator depends on s being non-empty, so a leading empty argument adds nothing: {"",
  // "a"} joins to "a", and an empty list gives "".
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// ---------------------------------------------------------------- accepted lines

Sessions sessions_with_importance(int64_t importance) {
  // Only importance is set and every other field keeps its default, so a case that gives only
  // --importance can be compared as a whole value.
  Sessions s;
  s.importance = importance;
  return s;
}

// The argument list excludes the program name, which parse adds. Cli is written as {verbose count,
// command alternative}.
struct GoodCase {
  Args args;
  Cli cli;
};

TEST(CommandLine, AcceptedLinesGiveTheirValues) {
  // Each case must parse to exactly this value. The cases also cover counting -v wherever it
  // appears ("-v status -v" counts 2), numbers at their range limits, and "--" turning later
  // dash-led words into values.
  const GoodCase cases[] = {
      // Verbosity: counted, before or after the subcommand.
      {{"status"}, {0, Status{}}},
      {{"-v", "status"}, {1, Status{}}},
      {{"-vv", "status"}, {2, Status{}}},
      {{"status", "-vv"}, {2, Status{}}},
      {{"-v", "status", "-v"}, {2, Status{}}},
      {{"-vvv", "status"}, {3, Status{}}},
      {{"--verbose", "status", "--verbose"}, {2, Status{}}},
      {{"search", "x", "-v"}, {1, Search{"x", false, 20, false}}},
      // Defaults.
      {{"init"}, {0, Init{std::nullopt, "rust"}}},
      {{"watch"}, {0, Watch{}}},
      {{"start"}, {0, Start{}}},
      {{"context"}, {0, Context{}}},
      {{"search"}, {0, Search{std::nullopt, false, 20, false}}},
      {{"start-server"}, {0, StartServer{8080}}},
      {{"start-portal"}, {0, StartPortal{9090}}},
      {{"tray"}, {0, Tray{9090, false}}},
      {{"digest"}, {0, Digest{7, std::nullopt, false}}},
      {{"sessions"}, {0, Sessions{}}},
      {{"audit"}, {0, Audit{}}},
      // Every subcommand with its arguments.
      {{"init", "-n", "proj", "-l", "python"}, {0, Init{"proj", "python"}}},
      {{"init", "--name=proj\xC3\xA9", "--language", "go"}, {0, Init{"proj\xC3\xA9", "go"}}},
      {{"init", "-n", ""}, {0, Init{"", "rust"}}},
      {{"init", "-n=abc", "-lgo"}, {0, Init{"abc", "go"}}},
      {{"init", "-n==x"}, {0, Init{"=x", "rust"}}},
      {{"watch", "-p", "dir", "-b"}, {0, Watch{"dir", true}}},
      {{"start", "--path", "dir", "--bridge"}, {0, Start{"dir", true}}},
      {{"context", "-e", "-"}, {0, Context{"-", {}}}},
      {{"context", "--include", "a", "--include", "b"}, {0, Context{std::nullopt, {"a", "b"}}}},
      {{"context", "--include", "a,b", "--export", "out.md"}, {0, Context{"out.md", {"a,b"}}}},
      {{"power-up", "some dir", "-a", "lib"}, {0, PowerUp{"some dir", "lib"}}},
      {{"power-up", "--alias", "lib", "dir"}, {0, PowerUp{"dir", "lib"}}},
      {{"restore", "-f", "/x/y"}, {0, Restore{"/x/y"}}},
      {{"restore"}, {0, Restore{}}},
      {{"switch", "list"}, {0, Switch{"list"}}},  // a subcommand's name as a value
      {{"list", "-l"}, {0, List{true}}},
      {{"list"}, {0, List{false}}},
      {{"search", "-l", "0", "x"}, {0, Search{"x", false, 0, false}}},
      {{"search", "-l", "+7", "x"}, {0, Search{"x", false, 7, false}}},
      {{"search", "--limit=007", "x"}, {0, Search{"x", false, 7, false}}},
      {{"search", "-l=5", "-gi", "x"}, {0, Search{"x", true, 5, true}}},
      {{"search", "-l", "18446744073709551615", "x"},
       {0, Search{"x", false, 18446744073709551615ull, false}}},
      {{"search", "-g", "-i", "fn main"}, {0, Search{"fn main", true, 20, true}}},
      {{"search", "--", "-x"}, {0, Search{"-x", false, 20, false}}},
      {{"search", "-l", "3", "--", "-5"}, {0, Search{"-5", false, 3, false}}},
      {{"search", "-"}, {0, Search{"-", false, 20, false}}},  // a lone dash is a value
      {{"switch", "--", "-old"}, {0, Switch{"-old"}}},
      {{"power-up", "-a", "lib", "--", "-dir"}, {0, PowerUp{"-dir", "lib"}}},
      {{"snapshot", "-n", " note  with spaces "}, {0, Snapshot{" note  with spaces "}}},
      {{"snapshot"}, {0, Snapshot{}}},
      {{"backup"}, {0, Backup{}}},
      {{"export", "-o", "out.tar.gz"}, {0, Export{"out.tar.gz"}}},
      {{"diagnose"}, {0, Diagnose{}}},
      {{"link-deps", "-p", "a", "-c", "b"}, {0, LinkDeps{"a", "b", false, false}}},
      {{"link-deps", "--parent", "a", "--child", "b", "--unlink", "-l"},
       {0, LinkDeps{"a", "b", true, true}}},
      {{"analyze", "-p", "core"}, {0, Analyze{"core"}}},
      {{"session", "-t"}, {0, Session{true}}},
      {{"session"}, {0, Session{false}}},
      {{"log-error", "-c", "cargo build", "-e", "  error[E0308]: x\n"},
       {0, LogError{"cargo build", "  error[E0308]: x\n"}}},
      {{"graph", "-t", "parse_config"}, {0, Graph{"parse_config"}}},
      {{"cleanup"}, {0, Cleanup{}}},
      {{"start-mcp"}, {0, StartMcp{}}},
      {{"start-server", "-p", "65535"}, {0, StartServer{65535}}},
      {{"start-server", "-p", "0"}, {0, StartServer{0}}},
      {{"start-server", "--port=+80"}, {0, StartServer{80}}},
      {{"start-portal", "-p", "1234"}, {0, StartPortal{1234}}},
      {{"login", "me@example.com"}, {0, Login{"me@example.com"}}},
      {{"audit", "-e", "a.json", "-t", "5", "--clear", "--verify"},
       {0, Audit{"a.json", 5, true, true}}},
      {{"audit", "--tail", "0"}, {0, Audit{std::nullopt, 0, false, false}}},
      {{"digest", "--days=-3"}, {0, Digest{-3, std::nullopt, false}}},
      {{"digest", "-d", "-3"}, {0, Digest{-3, std::nullopt, false}}},
      {{"digest", "-d", "+30", "-e", "d.md", "--ledger"}, {0, Digest{30, "d.md", true}}},
      {{"digest", "-d", "-9223372036854775808"}, {0, Digest{INT64_MIN, std::nullopt, false}}},
      {{"digest", "-d", "9223372036854775807"}, {0, Digest{INT64_MAX, std::nullopt, false}}},
      {{"sessions", "--importance", "0"}, {0, sessions_with_importance(0)}},
      {{"sessions", "--importance", "99"}, {0, sessions_with_importance(99)}},
      {{"sessions", "--importance=-2"}, {0, sessions_with_importance(-2)}},
      {{"sessions", "--init", "--set", "expertise_rust=expert", "--episode", "shipped",
        "--goal", "g", "--context", "tab1", "--log", "tab1:topic:llm", "--close", "tab2", "--show"},
       {0, Sessions{true, "expertise_rust=expert", "shipped", 5, "g", "tab1", "tab1:topic:llm",
                    "tab2", true}}},
      {{"tray", "--no-autostart", "-p", "1"}, {0, Tray{1, true}}},
      {{"autostart", "--remove"}, {0, Autostart{true}}},
      {{"autostart"}, {0, Autostart{false}}},
  };
  // Every case is checked five ways: verbosity, which subcommand, whole value, and silence on both
  // streams.
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // ASSERT ends the test at the first rejected line and prints the parser's err, so the reason
    // for the rejection shows.
    ASSERT_TRUE(p.outcome.cli) << joined(c.args) << "\n" << p.err;
    EXPECT_EQ(p.outcome.cli->verbose, c.cli.verbose) << joined(c.args);
    // The command's index() is compared before the whole value, so a line parsed as the wrong
    // subcommand is reported as that rather than as a plain inequality.
    EXPECT_EQ(p.outcome.cli->command.index(), c.cli.command.index()) << joined(c.args);
    // The whole-value comparison also checks fields the line never set, so a wrong default fails
    // here.
    EXPECT_TRUE(*p.outcome.cli == c.cli) << joined(c.args);
    // An accepted line must print nothing to either stream.
    EXPECT_EQ(p.out, "") << joined(c.args);
    EXPECT_EQ(p.err, "") << joined(c.args);
  }
}

// 300 letters in one word. The count is held at 255 instead of wrapping; a count that wrapped at
// 256 would give 44.
TEST(CommandLine, VerbosityCountStopsAt255) {
  std::string many = "-" + std::string(300, 'v');
  Parsed p = parse({many, "status"});
  ASSERT_TRUE(p.outcome.cli) << p.err;
  EXPECT_EQ(p.outcome.cli->verbose, 255);
}

// is_server_style must be true for the four server and tray subcommands and false for the other
// four here.
TEST(CommandLine, ServerStyleSubcommands) {
  const std::pair<Args, bool> cases[] = {
      {{"start-mcp"}, true}, {{"start-server"}, true}, {{"start-portal"}, true},
      {{"tray"}, true},      {{"status"}, false},      {{"context", "-e", "-"}, false},
      {{"watch"}, false},    {{"login", "a@b"}, false},
  };
  // Each line must parse first, since is_server_style is applied to the parsed command.
  for (const auto& [args, server] : cases) {
    Parsed p = parse(args);
    ASSERT_TRUE(p.outcome.cli) << joined(args);
    EXPECT_EQ(is_server_style(p.outcome.cli->command), server) << joined(args);
  }
}

// ---------------------------------------------------------------- usage errors

struct BadCase {
  // An argument list that the parser must reject.
  Args args;
  // Checked as a substring of err, so the full wording can add context such as the usage text.
  const char* message;  // part of the parser's message
};

// Each rejected line must give no Cli, status 2 and nothing on stdout, and err must hold the
// case's message together with the common error frame.
TEST(CommandLine, UsageErrorsEndWithStatus2AndAMessage) {
  // Beyond unknown names, these cases fix parsing rules. A dash-led word is an option even in a
  // positional slot, and only "--" makes it a value. "-v=3" yields only "unexpected argument".
  // Unsigned numbers allow one leading "+" and ASCII digits, nothing more. Text must be valid
  // UTF-8.
  const BadCase cases[] = {
      // Subcommands: missing, unknown, matched exactly.
      {{"-v"}, "a subcommand is required"},
      {{"stat"}, "unrecognized subcommand 'stat'"},
      {{"Init"}, "unrecognized subcommand 'Init'"},
      {{""}, "unrecognized subcommand ''"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"-x", "status"}, "unexpected argument '-x'"},
      // Unknown options and stray values.
      {{"search", "--lim", "5"}, "unexpected argument '--lim'"},
      {{"tray", "--no_autostart"}, "unexpected argument '--no_autostart'"},
      {{"search", "--version"}, "unexpected argument '--version'"},
      {{"status", "-V"}, "unexpected argument '-V'"},
      {{"start", "some/dir"}, "unexpected argument 'some/dir'"},
      {{"status", "a", "b"}, "unexpected argument 'a'"},
      {{"search", "a", "b"}, "unexpected argument 'b'"},
      {{"context", "--include", "a", "b"}, "unexpected argument 'b'"},
      // A dash-led word is an option, also where a positional value could go.
      {{"search", "-5"}, "unexpected argument '-5' found"},
      {{"search", "x", "-5"}, "unexpected argument '-5' found"},
      {{"search", "-l", "3", "-5"}, "unexpected argument '-5' found"},
      {{"switch", "-5"}, "unexpected argument '-5' found"},
      {{"switch", "-x"}, "unexpected argument '-x' found"},
      {{"switch", "a", "-b"}, "unexpected argument '-b' found"},
      {{"power-up", "-1"}, "unexpected argument '-1' found"},
      {{"login", "-a"}, "unexpected argument '-a' found"},
      {{"help", "-x"}, "unexpected argument '-x' found"},
      // Flags take no value.
      {{"watch", "--bridge=true"}, "unexpected value 'true' for '--bridge'"},
      {{"list", "--long=false"}, "unexpected value 'false' for '--long'"},
      {{"--verbose=2", "status"}, "unexpected value '2' for '--verbose'"},
      {{"status", "--verbose=1"}, "unexpected value '1' for '--verbose'"},
      {{"-v=3", "status"}, "unexpected argument"},
      {{"watch", "-b=1"}, "unexpected argument"},
      // Missing required arguments and values.
      {{"power-up"}, "required argument was not provided: path"},
      {{"switch"}, "required argument was not provided: target"},
      {{"login"}, "required argument was not provided: email"},
      {{"link-deps", "-p", "a"}, "required argument was not provided: --child"},
      {{"analyze"}, "required argument was not provided: --parent"},
      {{"log-error", "-c", "x"}, "required argument was not provided: --err"},
      {{"search", "-l"}, "a value is required for '--limit'"},
      {{"init", "-n"}, "a value is required for '--name'"},
      // Given twice.
      {{"init", "-n", "x", "-n", "y"}, "'--name' cannot be used multiple times"},
      {{"watch", "-b", "-b"}, "'--bridge' cannot be used multiple times"},
      {{"search", "-gg", "x"}, "'--global' cannot be used multiple times"},
      {{"search", "-l", "1", "--limit", "2", "x"}, "'--limit' cannot be used multiple times"},
      {{"start-server", "-p", "1", "-p", "1"}, "'--port' cannot be used multiple times"},
      {{"link-deps", "-p", "a", "-c", "b", "-l", "--list"}, "'--list' cannot be used multiple"},
      // Unsigned numbers: digits with an optional "+", in range.
      {{"search", "-l", "-1", "x"}, "'-1' is not an unsigned decimal number"},
      {{"search", "-l", "0x10", "x"}, "'0x10' is not an unsigned decimal number"},
      {{"search", "-l", " 7", "x"}, "' 7' is not an unsigned decimal number"},
      {{"search", "-l", "7 ", "x"}, "'7 ' is not an unsigned decimal number"},
      {{"search", "-l", "", "x"}, "'' is not an unsigned decimal number"},
      {{"search", "-l", "+", "x"}, "'+' is not an unsigned decimal number"},
      {{"search", "-l", "++7", "x"}, "'++7' is not an unsigned decimal number"},
      {{"search", "-l", "1e3", "x"}, "'1e3' is not an unsigned decimal number"},
      {{"search", "-l", "\xEF\xBC\x97", "x"}, "is not an unsigned decimal number"},  // full-width 7
      {{"search", "-l", "18446744073709551616", "x"}, "is not in 0..=18446744073709551615"},
      {{"audit", "-t", "-1"}, "'-1' is not an unsigned decimal number"},
      {{"start-server", "-p", "65536"}, "'65536' is not in 0..=65535"},
      {{"start-server", "-p", "-1"}, "'-1' is not an unsigned decimal number"},
      {{"start-portal", "-p", "99999999999999999999999"}, "is not in 0..=65535"},
      {{"tray", "-p", "http"}, "'http' is not an unsigned decimal number"},
      // Signed numbers: the whole 64-bit range, nothing else.
      {{"digest", "-d", "x"}, "'x' is not a signed 64-bit decimal number"},
      {{"digest", "-d", "9223372036854775808"}, "is not a signed 64-bit decimal number"},
      {{"digest", "-d", "-9223372036854775809"}, "is not a signed 64-bit decimal number"},
      {{"digest", "-d", "+-3"}, "is not a signed 64-bit decimal number"},
      {{"digest", "-d", "3.5"}, "is not a signed 64-bit decimal number"},
      {{"sessions", "--importance", ""}, "is not a signed 64-bit decimal number"},
      // Text must be valid UTF-8.
      {{"init", "-n", "\xFF"}, "invalid UTF-8"},
      {{"search", "bad\xC0\x80"}, "invalid UTF-8"},
      {{"context", "--include", "ok", "--include", "a\xED\xA0\x80"}, "invalid UTF-8"},
      {{"login", "\xE2\x82"}, "invalid UTF-8"},
      {{"log-error", "-c", "x", "-e", "\x80"}, "invalid UTF-8"},
      // The help subcommand names only known subcommands.
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli) << joined(c.args);
    EXPECT_EQ(p.outcome.exit_status, 2) << joined(c.args);
    EXPECT_EQ(p.out, "") << joined(c.args);
    // On failure this prints both the wanted part and the whole err, since the message is matched
    // only as a substring.
    EXPECT_NE(p.err.find(c.message), std::string::npos)
        << joined(c.args) << "\nwanted: " << c.message << "\ngot: " << p.err;
    // The usage line of the command at hand and a pointer to --help.
    EXPECT_TRUE(p.err.starts_with("error: ")) << p.err;
    // Usage must start right after a line feed, so it is a line of its own below the message.
    EXPECT_NE(p.err.find("\nUsage: tavrin"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
  }
}

// Fixes the exact layout of one error. The message comes first, then a blank line, the usage of
// the subcommand being parsed, another blank line, the --help hint, and a final line feed.
TEST(CommandLine, UsageErrorShowsTheUsageOfTheCommandAtHand) {
  Parsed p = parse({"search", "-l", "-1", "x"});
  EXPECT_EQ(p.err,
            "error: invalid value for '--limit': '-1' is not an unsigned decimal number\n\n"
            "Usage: tavrin search [OPTIONS] [QUERY]\n\n"
            "For more information, try '--help'.\n");
  // No subcommand was recognised, so the root usage is shown.
  p = parse({"stat"});
  EXPECT_NE(p.err.find("Usage: tavrin [OPTIONS] SUBCOMMAND\n"), std::string::npos) << p.err;
  // A missing required positional still shows the subcommand's own usage, with the value name in
  // capitals.
  p = parse({"power-up"});
  EXPECT_NE(p.err.find("Usage: tavrin power-up [OPTIONS] PATH\n"), std::string::npos) << p.err;
}

// A byte that is not valid UTF-8, echoed back in the message, is replaced rather than copied. The
// status stays 2 as for any usage error.
TEST(CommandLine, InvalidBytesInAMessageAreReplaced) {
  Parsed p = parse({"st\xFF"});
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_NE(p.err.find("unrecognized subcommand 'st\xEF\xBF\xBD'"), std::string::npos) << p.err;
}

// ---------------------------------------------------------------- help and version

TEST(CommandLine, NoArgumentsShowsTheShortHelpOnStandardError) {
  // With only the program name, the result counts as a usage error: no Cli, status 2, nothing on
  // stdout. err holds the short help instead of an error line.
  Parsed p = parse({});
  EXPECT_FALSE(p.outcome.cli);
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.err.starts_with("Universal Persistent Memory Layer for AI Coding Agents\n"))
      << p.err;
  EXPECT_NE(p.err.find("Usage: tavrin [OPTIONS] SUBCOMMAND"), std::string::npos);
  // These are the long description's opening words, which only the long help prints.
  EXPECT_EQ(p.err.find("TAVRIN maintains"), std::string::npos) << "short help only";
}

// Version is accepted only before a subcommand ("search --version" is rejected above), including
// after -v. It prints a fixed line to stdout with status 0.
TEST(CommandLine, VersionGoesToStandardOutput) {
  for (Args args : {Args{"-V"}, Args{"--version"}, Args{"-v", "--version"}}) {
    Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_status, 0) << joined(args);
    EXPECT_EQ(p.out, "tavrin 1.0.0\n") << joined(args);
    EXPECT_EQ(p.err, "");
  }
}

// present texts are searched in order, each starting where the previous match ended; absent texts
// must appear nowhere in the output.
struct HelpCase {
  Args args;
  std::vector<std::string> present;  // in this order
  std::vector<std::string> absent;
};

// The first and last lines of the root's long description, which -h leaves out and --help and help
// print.
const char* kLongFirst = "TAVRIN maintains complete, portable project memory (code, conversations,";
const char* kLongLast = "switch context instantly without losing memory.";
// A line from the tray subcommand's long description, printed only by its long help.
const char* kTrayLong = "This is the recommended entry point for non-developers.";

// -h gives the short help, while --help and the help subcommand give the long help. Help takes
// precedence over a following unknown subcommand ("--help stat") and over a missing required
// argument.
TEST(CommandLine, HelpGoesToStandardOutputWithStatus0) {
  const HelpCase cases[] = {
      {{"-h"},
       {"Universal Persistent Memory Layer for AI Coding Agents", "Usage: tavrin [OPTIONS]"},
       {kLongFirst}},
      {{"--help"}, {kLongFirst, kLongLast, "Usage: tavrin [OPTIONS]"}, {}},
      {{"help"}, {kLongFirst, "Usage: tavrin [OPTIONS]"}, {}},
      {{"-v", "--help"}, {kLongFirst}, {}},
      {{"--help", "stat"}, {kLongFirst}, {}},
      {{"help", "search"}, {"Full-text search across project memory", "Usage: tavrin search"}, {}},
      {{"search", "-h"}, {"Usage: tavrin search [OPTIONS] [QUERY]"}, {}},
      {{"search", "--help"}, {"Usage: tavrin search [OPTIONS] [QUERY]"}, {}},
      {{"tray", "-h"}, {"Start TAVRIN in background tray mode", "Usage: tavrin tray"}, {kTrayLong}},
      {{"tray", "--help"},
       {"Start TAVRIN in background tray mode — watcher + loop guardian + portal\n\n", kTrayLong,
        "Usage: tavrin tray"},
       {}},
      {{"help", "tray"}, {kTrayLong}, {}},
      // Help wins over a missing required argument.
      {{"link-deps", "--help"}, {"Usage: tavrin link-deps"}, {}},
      {{"log-error", "-c", "x", "-h"}, {"Usage: tavrin log-error"}, {}},
      {{"help", "help"}, {"Usage: tavrin help"}, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli) << joined(c.args);
    EXPECT_EQ(p.outcome.exit_status, 0) << joined(c.args) << "\n" << p.err;
    EXPECT_EQ(p.err, "") << joined(c.args);
    size_t at = 0;
    // The order check works because at moves past each match, so an earlier text found after a
    // later one fails.
    for (const auto& text : c.present) {
      auto found = p.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << joined(c.args) << ": no \"" << text << "\" in\n"
                                          << p.out;
      // at moves only on a match. npos is SIZE_MAX, so adding a text's length to it would wrap,
      // for example to 4 for a 5-byte text, and restart the search from near the beginning.
      if (found != std::string::npos) at = found + text.size();
    }
    // Absent texts are searched from the start of the whole output, not from at.
    for (const auto& text : c.absent)
      EXPECT_EQ(p.out.find(text), std::string::npos) << joined(c.args) << ": \"" << text << "\"";
  }
}

// Only the part after the last slash is used, so /opt/bin/tavrin-dev becomes tavrin-dev in the
// usage line.
TEST(CommandLine, ProgramNameInUsageIsTheExecutableFileName) {
  Parsed p = parse({"search", "-h"}, "/opt/bin/tavrin-dev");
  EXPECT_NE(p.out.find("Usage: tavrin-dev search"), std::string::npos) << p.out;
}

// The name is taken raw and shown only when a text prints it; every text that
// prints it shows it masked and printable.
TEST(CommandLine, ProgramNameIsShownMaskedAndPrintableWhereverItIsPrinted) {
  // A path whose file name shown_name changes, used to follow the name through every text that
  // prints it.
  const std::string program = "/opt/bin/tvr-sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv\x1b[2J";
  // The directory prefix is removed, as the parser does, leaving the file name that would be
  // printed.
  const std::string name = program.substr(std::string("/opt/bin/").size());
  const std::string shown = store::shown_name(name);
  // If shown equaled name, the checks below would demand that the same text be both present and
  // absent, so the test stops first.
  ASSERT_NE(shown, name);
  // The cases cover the no-argument short help on err, subcommand help reached two ways, a usage
  // error (-l takes "x" as its value and rejects it), and an unknown subcommand.
  for (const Args& args : {Args{}, Args{"search", "-h"}, Args{"help", "search"},
                           Args{"search", "-l", "x"}, Args{"stat"}}) {
    Parsed p = parse(args, program);
    // The streams are joined so the check holds wherever a given text is printed.
    std::string text = p.out + p.err;
    EXPECT_NE(text.find("Usage: " + shown), std::string::npos) << joined(args) << ": " << text;
    // The raw file name must appear nowhere, not even in part of a message.
    EXPECT_EQ(text.find(name), std::string::npos) << joined(args) << ": " << text;
  }
  // The version line does not use the program name, so it is unchanged by it.
  Parsed version = parse({"--version"}, program);
  EXPECT_EQ(version.out, "tavrin 1.0.0\n");
}

// In the root help, each subcommand must appear on its own line, in this order, with its about
// text on the same line.
TEST(CommandLine, RootHelpListsTheSubcommandsInOrderWithTheirAboutTexts) {
  const std::pair<const char*, const char*> subcommands[] = {
      {"init", "Initialize a new TAVRIN project in the current directory"},
      {"watch", "Start the real-time file and git watcher daemon"},
      {"start", "Start the real-time file and git watcher daemon (alias for watch)"},
      {"context", "Generate rich, ready-to-paste context for AI agents"},
      {"power-up", "Ingest an external project directory into the global workspace registry"},
      {"restore", "Auto-detect nearest .tavrin/ folder (upward search) and restore full context"},
      {"switch", "Switch to another known project by name or path"},
      {"list", "List all known projects from the global index"},
      {"search", "Full-text search across project memory"},
      {"snapshot", "Force-save current session to conversations/ snapshot"},
      {"status", "Show current project status, loop guard state, and last session"},
      {"backup", "Manually trigger a backup of .tavrin/"},
      {"export", "Export .tavrin/ as a portable archive (.tar.gz)"},
      {"diagnose", "Run a comprehensive environment and database health audit"},
      {"link-deps", "Register a directional dependency arc between two workspaces"},
      {"analyze",
       "Scan parent workspace for structural signature mutations and print impact matrix"},
      {"session", "Manage the active developer intent session"},
      {"log-error",
       "Telemetry inflow: log a compilation or command error to flag the current context stream "
       "as failed"},
      {"graph", "Visualise the cross-workspace dependency graph and trace signature mutations"},
      {"cleanup",
       "Run storage maintenance: VACUUM/ANALYZE databases, rotate logs, and evict stale locks"},
      {"start-mcp", "Start native Model Context Protocol (MCP) server over stdin/stdout"},
      {"start-server",
       "Start Model Context Protocol (MCP) server over TCP socket (for cloud/enterprise "
       "deployment)"},
      {"start-portal", "Start the TAVRIN Developer Brain + Enterprise Admin Portal REST API server"},
      {"login", "Authenticate to TAVRIN Cloud for cross-device memory sync"},
      {"audit", "Enterprise audit log — view, export, or clear MCP tool invocation records"},
      {"digest",
       "Generate a human-readable summary of all AI agent memories (the Ridevudevuv Avavedorov "
       "Uvevaz)"},
      {"sessions", "Tavrin Sessions™ — personal AI memory and cross-tab LLM coherence"},
      {"tray", "Start TAVRIN in background tray mode — watcher + loop guardian + portal"},
      {"autostart", "Register or remove TAVRIN from OS startup (auto-start on login)"},
      {"help", "Print this message or the help of the given subcommand(s)"},
  };
  Parsed p = parse({"-h"});
  // Searching starts at the Subcommands heading, so names that also appear elsewhere in the help
  // are not matched there.
  size_t at = p.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << p.out;
  for (const auto& [name, about] : subcommands) {
    // The trailing space in the pattern keeps "start" from matching the "start-mcp" line.
    // Searching from at enforces the order.
    auto line = p.out.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(line, std::string::npos) << name << " missing or out of order";
    auto text = p.out.find(about, line);
    ASSERT_NE(text, std::string::npos) << name;
    // The about text must end on the same line as the name, shown by both positions reaching the
    // same next line feed.
    EXPECT_EQ(p.out.find('\n', line + 1), p.out.find('\n', text)) << name << ": about elsewhere";
    // The next name is looked for after this about text, which keeps the list in order.
    at = text;
  }
  // The global option is shown with its short and long forms joined by a comma, with no space.
  EXPECT_NE(p.out.find("-v,--verbose"), std::string::npos);
  EXPECT_NE(p.out.find("Verbosity level. Use -v for debug, -vv for trace"), std::string::npos);
}

// Each subcommand's help: its arguments in order, with value name, help text and default.
TEST(CommandLine, SubcommandHelpShowsEveryArgument) {
  // Each subcommand's help, reached through "help NAME", must contain these texts in order.
  // Defaults appear as a trailing "[default: X]", even where the help text already names the
  // default.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"init",
       {"-n,--name NAME", "Project name (defaults to directory name)", "-l,--language LANGUAGE",
        "Primary language (rust, python, typescript, javascript, go) [default: rust]"}},
      {"watch",
       {"-p,--path PATH", "Watch directory (defaults to current dir)", "-b,--bridge",
        "Spin up localized integration bridge server"}},
      {"start",
       {"-p,--path PATH", "Watch directory (defaults to current dir)", "-b,--bridge",
        "Spin up localized integration bridge server"}},
      {"context",
       {"-e,--export EXPORT", "Export context to a file (or use '-' for raw stdout)",
        "--include ALIAS ...", "Include an additional project alias to merge into the context"}},
      {"power-up",
       {"Usage: tavrin power-up [OPTIONS] PATH", "PATH", "Target directory to ingest and index",
        "-a,--alias ALIAS", "Alias name for this workspace in the global registry"}},
      {"restore",
       {"-f,--from FROM", "Starting path for upward search (defaults to current dir)"}},
      {"switch", {"Usage: tavrin switch [OPTIONS] TARGET", "Project name or absolute path"}},
      {"list", {"-l,--long", "Show full paths"}},
      {"search",
       {"Usage: tavrin search [OPTIONS] [QUERY]", "Search query", "-g,--global",
        "Search across ALL known projects (not just current)", "-l,--limit LIMIT",
        "Maximum results to show [default: 20]", "-i,--interactive",
        "Enter persistent interactive query shell"}},
      {"snapshot", {"-n,--note NOTE", "Optional note to attach to the snapshot"}},
      {"export", {"-o,--output OUTPUT", "Output file path"}},
      {"link-deps",
       {"-p,--parent PARENT", "Alias of the upstream / library workspace", "-c,--child CHILD",
        "Alias of the consumer / downstream workspace", "--unlink",
        "Remove the arc instead of adding it", "-l,--list",
        "List all arcs for the given alias instead"}},
      {"analyze", {"-p,--parent PARENT", "Alias of the parent workspace to scan"}},
      {"session",
       {"-t,--track", "Start background intent tracking and focus score polling loop"}},
      {"log-error",
       {"-c,--cmd CMD", "Command that failed (e.g. \"cargo build\")", "-e,--err ERR",
        "Error stderr or compiler failure output"}},
      {"graph",
       {"-t,--trace TRACE", "Recursively trace mutation cascades for a specific symbol"}},
      {"start-server",
       {"-p,--port PORT", "TCP port to listen on (default: 8080) [default: 8080]"}},
      {"start-portal",
       {"-p,--port PORT", "HTTP port to listen on (default: 9090) [default: 9090]"}},
      {"login",
       {"Usage: tavrin login [OPTIONS] EMAIL",
        "Your registered enterprise or personal email address"}},
      {"audit",
       {"-e,--export FILE", "Export audit log to a JSON file", "-t,--tail N",
        "Show only the last N entries", "--clear", "Clear the audit log (irreversible)",
        "--verify", "Verify the cryptographic hash chain integrity of the audit log"}},
      {"digest",
       {"-d,--days DAYS",
        "Number of past days to include in the digest (default: 7) [default: 7]",
        "-e,--export FILE", "Export the digest as a Markdown file", "--ledger",
        "Show only the immutable blockchain audit ledger"}},
      {"sessions",
       {"--init", "Initialize the sessions identity ledger", "--set KEY=VALUE",
        "Set a profile key/value (e.g. --set expertise_rust=expert)", "--episode SUMMARY",
        "Add an episodic memory event", "--importance IMPORTANCE",
        "Importance score for the episode (1-10, default 5) [default: 5]", "--goal TITLE",
        "Add an active goal", "--context TAB_ID",
        "Generate context injection block for this tab ID", "--log TAB:TOPIC:LLM",
        "Log/update an active LLM session tab (format: tab_id:topic:llm)", "--close TAB_ID",
        "Close/remove an active session tab", "--show",
        "Show all sessions data (profile, goals, episodes, active tabs)"}},
      {"tray",
       {"-p,--port PORT", "HTTP port for the Control Portal (default: 9090) [default: 9090]",
        "--no-autostart", "Skip registering this binary in OS auto-start (not recommended)"}},
      {"autostart", {"--remove", "Remove TAVRIN from OS startup instead of adding it"}},
  };
  for (const auto& [name, texts] : cases) {
    Parsed p = parse({"help", name});
    // Checked first, so a name that failed to route to its help stops before the text searches.
    ASSERT_EQ(p.outcome.exit_status, 0) << name;
    size_t at = 0;
    for (const auto& text : texts) {
      auto found = p.out.find(text, at);
      // ASSERT returns on a miss, so unlike the loop above at can never be advanced from npos.
      ASSERT_NE(found, std::string::npos)
          << name << ": no \"" << text << "\" (after offset " << at << ") in\n" << p.out;
      at = found + text.size();
    }
  }
}

// Each of these subcommands rejects any option with status 2, and its help shows no Positionals
// section.
TEST(CommandLine, SubcommandsWithoutArgumentsTakeNone) {
  for (const char* name : {"status", "backup", "diagnose", "cleanup", "start-mcp"}) {
    Parsed p = parse({name, "--anything"});
    EXPECT_EQ(p.outcome.exit_status, 2) << name;
    Parsed help = parse({name, "-h"});
    EXPECT_EQ(help.out.find("Positionals"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tavrin::cli

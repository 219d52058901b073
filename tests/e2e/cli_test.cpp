// Start-up as seen from outside: help, version, usage errors, the banner, the
// error report, exit statuses and console colour, running the real program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/held_port.h"
#include "support/test_support.h"

extern char** environ;

namespace tavrin::test {
namespace {

// One row of the banner art; finding it in output means the banner was printed.
const char* kBannerRow = "████████╗ █████╗ ██╗   ██╗██████╗ ██╗███╗   ██╗";
const char* kProductLine = "TAVRIN™ — Universal Persistent Memory Layer v18  for AI Coding Agents";

bool has_banner(const std::string& text) { return text.find(kBannerRow) != std::string::npos; }
// Any ESC byte means terminal escape sequences, such as colours, were written.
bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// Joins the arguments with single spaces for failure messages; no arguments give an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

class Cli : public ::testing::Test {
 protected:
  Sandbox box;
  // An empty folder: no project here or above it.
  fs::path empty = box.make_dir("empty");

  // Runs in the empty folder unless told otherwise, so no project is found. The 20-second timeout
  // always replaces the caller's.
  ProcessResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = empty;
    options.timeout = std::chrono::seconds(20);
    return box.tavrin(args, options);
  }
};

// With no arguments, help goes to standard error with status 2, standard output stays empty, and
// no banner appears.
TEST_F(Cli, NoArgumentsShowsHelpOnStandardErrorWithStatus2) {
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Universal Persistent Memory Layer for AI Coding Agents\n"))
      << r.err;
  EXPECT_NE(r.err.find("Usage: tavrin [OPTIONS] SUBCOMMAND"), std::string::npos) << r.err;
  EXPECT_FALSE(has_banner(r.err));
}

TEST_F(Cli, VersionAndHelpPrintNoBanner) {
  // Both version flags print only the version line. Every help form below, including help on a
  // subcommand, prints usage on standard output with status 0 and no banner.
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_EQ(r.out, "tavrin 1.0.0\n") << joined(args);
    EXPECT_EQ(r.err, "") << joined(args);
  }
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"status", "--help"}, {"start-mcp", "-h"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_NE(r.out.find("Usage: tavrin"), std::string::npos) << joined(args);
    EXPECT_FALSE(has_banner(r.out)) << joined(args);
    EXPECT_EQ(r.err, "") << joined(args);
  }
  auto r = run({"--help"});
  EXPECT_NE(r.out.find("TAVRIN maintains complete, portable project memory"), std::string::npos);
}

TEST_F(Cli, HelpSubcommandPrintsThatSubcommandsHelp) {
  // `help search` prints the search subcommand's own description, usage line and its -l,--limit
  // option.
  auto r = run({"help", "search"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Full-text search across project memory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Usage: tavrin search [OPTIONS] [QUERY]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-l,--limit LIMIT"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, UsageErrorsEndWithStatus2BeforeAnyOutput) {
  // Each case must end with status 2, empty standard output, the given message and the usage lines
  // on standard error. The cases cover an unknown subcommand, a missing subcommand, unknown or
  // shortened options, bad numbers, an out-of-range port, repeated options, missing required
  // arguments and a 0xFF byte that is not UTF-8.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"stat"}, "unrecognized subcommand 'stat'"},
      {{"-v"}, "a subcommand is required"},
      {{"--bogus", "status"}, "unexpected argument '--bogus'"},
      {{"search", "--lim", "5"}, "unexpected argument '--lim'"},
      {{"search", "-5"}, "unexpected argument '-5' found"},
      {{"search", "-l", "-1", "x"}, "'-1' is not an unsigned decimal number"},
      {{"search", "-l", "0x10", "x"}, "'0x10' is not an unsigned decimal number"},
      {{"start-server", "-p", "65536"}, "'65536' is not in 0..=65535"},
      {{"init", "-n", "x", "-n", "y"}, "'--name' cannot be used multiple times"},
      {{"watch", "-b", "-b"}, "'--bridge' cannot be used multiple times"},
      {{"power-up"}, "the following required argument was not provided: path"},
      {{"log-error", "-c", "x"}, "the following required argument was not provided: --err"},
      {{"search", "--version"}, "unexpected argument '--version'"},
      {{"init", "-n", "\xFF"}, "invalid UTF-8"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args) << ": no banner, no output";
    EXPECT_NE(r.err.find(message), std::string::npos) << joined(args) << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage: tavrin"), std::string::npos) << r.err;
  }
  // Nothing was touched: no per-user folder was created.
  EXPECT_FALSE(fs::exists(box.home() / ".tavrin"));
}

// A usage error quotes the argument it refuses, which is outside text: it is shown
// masked, then printable and on one line, and the error keeps its wording, its usage
// lines and its status. Each case runs with a hostile argument and an ordinary one.
TEST_F(Cli, UsageErrorsShowTheArgumentTheyQuote) {
  const std::string secret = "hunter2secret";
  // The hostile argument carries an escape sequence, a password=... pair, a newline followed by a
  // forged error line, a BEL and the byte 0x9B.
  const std::string hostile = "x\x1b[2Jpassword=\"" + secret + "\"\nerror: forged\x07\x9b";
  const std::string plain = "plain-word";
  const struct {
    std::vector<std::string> args;  // "{}" stands for the argument
    std::string before, after;      // the first line around the argument
  } cases[] = {
      {{"status", "{}"}, "error: unexpected argument '", "' found"},
      {{"{}"}, "error: unrecognized subcommand '", "'"},
      {{"search", "-l", "{}", "foo"}, "error: invalid value for '--limit': '", "' is not an unsigned decimal number"},
      {{"start-server", "-p", "{}"}, "error: invalid value for '--port': '", "' is not an unsigned decimal number"},
      {{"help", "{}"}, "error: unrecognized subcommand '", "'"},
  };
  // first_line stops at the first newline. `rest` starts at the first newline, or is empty when
  // there is none, because std::min clamps npos to the size.
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  auto rest = [](const std::string& text) { return text.substr(std::min(text.find('\n'), text.size())); };
  for (const auto& c : cases) {
    // Replaces every "{}" placeholder in the case's arguments with `arg` and runs the program.
    auto with = [&](const std::string& arg) {
      std::vector<std::string> args = c.args;
      for (auto& a : args)
        if (a == "{}") a = arg;
      return run(args);
    };
    const std::string what = joined(c.args);
    // The plain run fixes the exact first line as the baseline. The hostile run must keep the same
    // prefix and suffix and identical following lines, which proves its argument was rendered on
    // one line.
    const auto ordinary = with(plain);
    EXPECT_EQ(ordinary.status, 2) << what;
    EXPECT_EQ(first_line(ordinary.err), c.before + plain + c.after) << what << "\n" << ordinary.err;

    const auto shown = with(hostile);
    EXPECT_EQ(shown.status, 2) << what;
    EXPECT_EQ(shown.out, "") << what;
    // Every byte must be a newline, or at least 0x20 and not DEL. Bytes of 0x80 and above pass
    // here so UTF-8 text is allowed, which is why 0x9B is checked separately below.
    for (unsigned char ch : shown.err)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << what << ": control byte " << int(ch) << "\n" << shown.err;
    EXPECT_EQ(shown.err.find(secret), std::string::npos) << what << "\n" << shown.err;
    EXPECT_NE(shown.err.find("[SECRET_REDACTED]"), std::string::npos) << what << "\n" << shown.err;
    EXPECT_EQ(shown.err.find('\x9b'), std::string::npos) << what << ": a C1 control\n" << shown.err;
    // One line for the argument, forged lines and all; the usage lines are the same.
    const std::string line = first_line(shown.err);
    EXPECT_TRUE(line.starts_with(c.before) && line.ends_with(c.after)) << what << "\n" << shown.err;
    EXPECT_EQ(rest(shown.err), rest(ordinary.err)) << what;
  }
}

// These commands need a project; in an empty folder each ends with the error
// that says there is none.
TEST_F(Cli, FailedCommandPrintsBannerThenTheErrorReportWithStatus1) {
  // Each of these commands needs a project. In the empty folder each exits with status 1, the
  // banner comes first on standard output, and the error report, without a banner, goes to
  // standard error.
  for (const char* name : {"cleanup", "snapshot", "backup", "export"}) {
    auto r = run({name});
    EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string("\n  ") + kBannerRow)) << name << "\n" << r.out;
    EXPECT_NE(r.out.find(kProductLine), std::string::npos) << name;
    EXPECT_TRUE(r.err.starts_with("Error: No Tavrin project detected in current directory or parents.\n"))
        << name << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << name;
    EXPECT_FALSE(has_banner(r.err)) << name;
  }
}

TEST_F(Cli, VerbosityAfterTheSubcommandIsAccepted) {
  // Verbosity is accepted before or after the subcommand and in any count. All three runs reach
  // the same project-missing failure rather than the usage status 2.
  auto before = run({"-vv", "backup"});
  auto after = run({"backup", "-vv"});
  auto many = run({"-vvvvv", "backup"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(many.status, before.status);
}

TEST_F(Cli, ContextToStandardOutputStillPrintsTheBannerFirst) {
  // `context -e -` writes its result to standard output, yet the banner still comes before it
  // there.
  auto r = run({"context", "-e", "-"});
  EXPECT_TRUE(r.out.starts_with(std::string("\n  ") + kBannerRow)) << r.out;
}

TEST_F(Cli, ServerStyleCommandsPrintNoBanner) {
  // The held port stays bound, so start-portal and tray fail to bind and exit at once. start-mcp
  // and start-server stop earlier, because there is no project.
  HeldPort held;  // a server that gets this far fails to bind instead of running on
  const std::string no_project = "Error: No Tavrin project detected in current directory or parents.\n";
  const std::string in_use = "Address already in use (os error 98)";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // what standard error holds
  };
  const std::vector<Case> cases = {
      {{"start-mcp"}, no_project},
      {{"start-server", "-p", held.port()}, no_project},
      {{"start-portal", "-p", held.port()}, "Error: " + in_use},
      {{"tray", "--no-autostart", "-p", held.port()}, "Portal server error: " + in_use},
  };
  for (const auto& [args, err] : cases) {
    RunOptions o;
    // The display and session-bus variables are removed for these runs, so the outcome does not
    // depend on a graphical session.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    auto r = run(args, o);
    EXPECT_FALSE(r.timed_out) << joined(args);
    EXPECT_EQ(r.status, 1) << joined(args) << "\n" << r.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << joined(args) << "\n" << r.err;
    EXPECT_FALSE(has_banner(r.out)) << joined(args) << "\n" << r.out;
    EXPECT_FALSE(has_banner(r.err)) << joined(args);
  }
  // start-mcp keeps standard output for protocol replies: nothing else reaches it.
  auto r = run({"start-mcp"});
  EXPECT_EQ(r.status, 1) << "no project here";
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST_F(Cli, ConsoleColourFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool escapes;
  };
  // With standard output a pipe, there is no colour by default, and CLICOLOR=1 does not enable it.
  // CLICOLOR_FORCE=1 forces colour even with NO_COLOR set, while CLICOLOR_FORCE=0 with an empty
  // NO_COLOR leaves it off.
  const Case cases[] = {
      {{}, false},  // standard output is a pipe
      {{{"CLICOLOR", "1"}}, false},
      {{{"CLICOLOR_FORCE", "0"}}, false},
      {{{"CLICOLOR_FORCE", "1"}}, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, true},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "0"}}, false},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.env = c.env;
    auto r = run({"status"}, o);
    ASSERT_TRUE(has_banner(r.out)) << r.out;
    EXPECT_EQ(has_escape(r.out), c.escapes) << testing::PrintToString(c.env) << "\n" << r.out;
    if (c.escapes) {
      EXPECT_NE(r.out.find("\x1b[1;96m"), std::string::npos) << "banner rows bright cyan, bold";
      EXPECT_NE(r.out.find("\x1b[2mfor AI Coding Agents\x1b[0m"), std::string::npos);
    }
  }
}

// Runs the program with standard output a pipe whose reading end is already
// closed (`stdout_file` empty) or the given file, standard error into `stderr_file`
// (/dev/null when empty); returns the raw wait status.
int run_with_stdout(const Sandbox& box, const std::vector<std::string>& args,
                    const std::string& stdout_file = "", const std::string& stderr_file = "") {
  int fds[2] = {-1, -1};
  // The read end is closed at once, so the child's first write to standard output meets a pipe
  // with no reader.
  if (stdout_file.empty()) {
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    close(fds[0]);
  }
  // argv[0] is also the path posix_spawn runs, and posix_spawn does not search PATH.
  std::vector<std::string> argv_s{tavrin_binary().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The child's environment is built only from the sandbox's variables; nothing is inherited from
  // the test process.
  std::vector<std::string> env_s;
  for (const auto& [k, v] : box.env()) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's write end becomes the child's standard output. A named file is opened without
  // O_CREAT, so it must already exist, as /dev/full does.
  if (stdout_file.empty())
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                   stderr_file.empty() ? "/dev/null" : stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE is reset to its default action in the child, so the tests see how the program itself
  // handles a closed output. An ignored SIGPIPE inherited from the test runner would hide that.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its copy of the write end, so the child holds the only one. In file mode
  // fds[1] stays -1 and nothing is closed.
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(Cli, AClosedStandardOutputIsNotASignalDeath) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"status"}}) {
    // Both runs must end by exit, not by being killed by a signal. After a closed output, status
    // exits with 128 + SIGPIPE, which is 141 on Linux.
    int status = run_with_stdout(box, args);
    EXPECT_TRUE(WIFEXITED(status)) << joined(args) << ": killed by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  // A command whose reader has gone stops at once, and not with success.
  int status = run_with_stdout(box, {"status"});
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
}

TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
  fs::path err = box.root() / "stderr.txt";
  // Every write to /dev/full fails with "no space left". `list` must exit with status 1 and name
  // that write failure on standard error.
  int status = run_with_stdout(box, {"list"}, "/dev/full", err.string());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_text(err).find("Error: Failed to write to standard output: No space left on device"),
            std::string::npos)
      << read_text(err);
}

}  // namespace
}  // namespace tavrin::test

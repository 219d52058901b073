// The program's own styling stays as written while outside text is shown masked and
// printable: every command that needs a project, run outside one with colour on
// (CLICOLOR_FORCE and a pseudo-terminal), prints its guidance with intact colour
// sequences, and a hostile path typed on the command line is still shown masked
// and without its escape sequence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/held_port.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

const std::string kGuidanceStart = "No Tavrin project detected in current directory or parents.";
const std::string kInit = "\x1b[36mtavrin init\x1b[0m";
const std::string kSwitch = "\x1b[36mtavrin switch <name>\x1b[0m";
const std::string kReplacement = "\uFFFD";

const std::string kToken = "ghp_" + std::string("Zq8rT4vW2xY6bN0mK3jH5gF7dS9aP1lQeR2t");
const std::string kPassword = "hunter2secret";

// The subcommands as the program's own help lists them.
std::vector<std::string> subcommands() {
  ProcessResult help = run_process({tavrin_binary().string(), "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::vector<std::string> names;
  std::istringstream in(help.out.substr(help.out.find("Subcommands:")));
  static const std::regex entry("^  ([a-z-]+) .*");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, entry) && m[1] != "help") names.push_back(m[1]);
  return names;
}

class OwnColours : public ::testing::Test {
 protected:
  // What a subcommand needs on its command line to get past the parser, and for a
  // server to fail at once instead of serving.
  std::vector<std::string> arguments_of(const std::string& command) const {
    const std::map<std::string, std::vector<std::string>> needed = {
        {"power-up", {"no-such-folder"}},
        {"switch", {"no-such-project"}},
        {"search", {"foo"}},
        {"link-deps", {"--parent", "a", "--child", "b"}},
        {"analyze", {"--parent", "a"}},
        {"session", {"--track"}},
        {"log-error", {"-c", "make", "-e", "failed"}},
        {"login", {"ann@example.com"}},
        {"start-server", {"-p", held_.port()}},
        {"start-portal", {"-p", held_.port()}},
        {"tray", {"--no-autostart", "-p", held_.port()}},
    };
    std::vector<std::string> args{command};
    if (auto it = needed.find(command); it != needed.end())
      args.insert(args.end(), it->second.begin(), it->second.end());
    return args;
  }

  // Runs the command in a fresh folder outside any project, stdin closed.
  ProcessResult run_outside(const std::vector<std::string>& args, RunOptions options) {
    options.cwd = box_.make_dir("outside-" + std::to_string(++runs_));
    options.timeout = std::chrono::seconds(30);
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return box_.tavrin(args, options);
  }

  static RunOptions forced_colour() {
    RunOptions o;
    o.env["CLICOLOR_FORCE"] = "1";
    return o;
  }
  static RunOptions on_terminal() {
    RunOptions o;
    o.on_terminal = true;
    return o;
  }

  Sandbox box_;
  HeldPort held_;
  int runs_ = 0;
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

void expect_intact_guidance(const std::string& shown, const std::string& what) {
  EXPECT_NE(shown.find(kInit), std::string::npos) << what << "\n" << shown;
  EXPECT_NE(shown.find(kSwitch), std::string::npos) << what << "\n" << shown;
  EXPECT_EQ(shown.find(kReplacement), std::string::npos) << what << "\n" << shown;
}

// Every command that answers outside a project with the guidance keeps its colours,
// redirected with CLICOLOR_FORCE and on a terminal. Which commands those are comes
// from running every subcommand of the help.
TEST_F(OwnColours, EveryProjectCommandOutsideAProjectKeepsItsGuidanceColours) {
  std::vector<std::string> commands = subcommands();
  ASSERT_GT(commands.size(), 20u);
  std::set<std::string> needing_project;
  for (const std::string& command : commands) {
    const std::vector<std::string> args = arguments_of(command);
    ProcessResult r = run_outside(args, forced_colour());
    EXPECT_FALSE(r.timed_out) << joined(args);
    EXPECT_NE(r.status, 2) << joined(args) << ": a usage error, so the command never ran\n"
                           << r.err;
    if (r.err.find(kGuidanceStart) == std::string::npos) continue;
    needing_project.insert(command);
    EXPECT_EQ(r.status, 1) << joined(args);
    expect_intact_guidance(r.err, joined(args) + " with CLICOLOR_FORCE=1");

    ProcessResult tty = run_outside(args, on_terminal());
    EXPECT_FALSE(tty.timed_out) << joined(args);
    EXPECT_NE(tty.out.find(kGuidanceStart), std::string::npos) << joined(args) << "\n" << tty.out;
    expect_intact_guidance(tty.out, joined(args) + " on a terminal");
  }
  // The commands named as a new user's first steps are among them.
  for (const char* command : {"search", "context", "snapshot", "watch", "start-mcp"})
    EXPECT_TRUE(needing_project.contains(command)) << command;
}

// A path typed on the command line is outside text: in the same report as the
// program's own words it is masked and shown without its escape sequence.
TEST_F(OwnColours, AHostilePathIsShownMaskedAndWithoutItsEscape) {
  const std::string hostile = "/tmp/\x1b[31mpassword=\"" + kPassword + "\"/" + kToken;
  const std::vector<std::vector<std::string>> cases = {
      {"watch", "-p", hostile},
      {"start", "--path", hostile},
      {"power-up", hostile},
      {"restore", "-f", hostile},
  };
  for (const auto& args : cases) {
    for (const RunOptions& options : {forced_colour(), on_terminal()}) {
      const std::string what = joined({args[0], args[1]}) + (options.on_terminal ? " on a terminal" : "");
      ProcessResult r = run_outside(args, options);
      const std::string shown = r.out + r.err;
      EXPECT_EQ(r.status, 1) << what << "\n" << shown;
      EXPECT_EQ(shown.find("\x1b[31m"), std::string::npos) << what << "\n" << shown;
      EXPECT_EQ(shown.find(kPassword), std::string::npos) << what << "\n" << shown;
      EXPECT_EQ(shown.find(kToken.substr(4)), std::string::npos) << what << "\n" << shown;
      if (args[0] == "restore") {
        expect_intact_guidance(shown, what);  // it names the guidance, not the path
      } else {
        EXPECT_NE(shown.find("/tmp/" + kReplacement + "[31mpassword"), std::string::npos)
            << what << "\n" << shown;
        EXPECT_NE(shown.find("[GITHUB_TOKEN_REDACTED]"), std::string::npos) << what << "\n" << shown;
      }
    }
  }
}

// An error that names a command in colour keeps it intact while the alias typed on the
// command line is shown masked and without its escape sequence: every way of
// `link-deps` that looks an alias up, redirected with CLICOLOR_FORCE and on a terminal.
TEST_F(OwnColours, AnUnknownAliasKeepsTheColouredCommandAndShowsTheAlias) {
  const std::string kList = "\x1b[36mtavrin list\x1b[0m";
  const std::string hostile = "ghost\x1b[31mpassword=\"" + kPassword + "\"";
  const std::vector<std::vector<std::string>> cases = {
      {"link-deps", "--parent", "ghost", "--child", "other"},
      {"link-deps", "--parent", hostile, "--child", "other"},
      {"link-deps", "--unlink", "--parent", hostile, "--child", "other"},
      {"link-deps", "--list", "--parent", hostile, "--child", "other"},
  };
  // One registered workspace, so that the registry exists and only the alias is unknown.
  const fs::path known = box_.make_dir("known");
  ASSERT_EQ(box_.tavrin({"power-up", known.string()}).status, 0);
  for (const auto& args : cases) {
    for (const RunOptions& options : {forced_colour(), on_terminal()}) {
      const std::string what = joined({args[1], args[2]}) + (options.on_terminal ? " on a terminal" : "");
      ProcessResult r = run_outside(args, options);
      const std::string shown = r.out + r.err;
      EXPECT_EQ(r.status, 1) << what << "\n" << shown;
      EXPECT_NE(shown.find("No project found with alias 'ghost"), std::string::npos) << what << "\n" << shown;
      EXPECT_NE(shown.find("Run " + kList + " to see registered workspaces."), std::string::npos)
          << what << "\n" << shown;
      EXPECT_EQ(shown.find("\x1b[31m"), std::string::npos) << what << "\n" << shown;
      EXPECT_EQ(shown.find(kPassword), std::string::npos) << what << "\n" << shown;
      if (args[2] == hostile || args[3] == hostile)
        EXPECT_NE(shown.find("ghost" + kReplacement + "[31mpassword"), std::string::npos) << what << "\n" << shown;
      else
        EXPECT_EQ(shown.find(kReplacement), std::string::npos) << what << "\n" << shown;
    }
  }
}

}  // namespace
}  // namespace tavrin::test

// Getting Tavrin onto a machine and in front of an agent: the `./tavrin` wrapper,
// and the README's install step and client entries, run as the README writes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

const fs::path kSourceDir = TAVRIN_SOURCE_DIR;

// A throw-away CMake project whose target `tavrin` copies a shell script into
// place, configured in `build`: the wrapper builds and runs it like the real one.
struct FakeProject {
  TempDir dir;
  // The members are initialised in declaration order, so `dir` must stay declared first: `source`
  // and `build` are both paths inside it.
  fs::path source = dir / "src";
  fs::path build = dir / "build";

  FakeProject() {
    // The copy depends on every `*.sh` in the source folder. Rewriting `program.sh` makes the next
    // build regenerate `bin/tavrin`, while an unchanged script leaves Ninja nothing to do.
    write_text(source / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.25)\n"
               "project(wrapper_check NONE)\n"
               "file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.sh)\n"
               "add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/tavrin\n"
               "  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/program.sh "
               "${CMAKE_BINARY_DIR}/bin/tavrin\n"
               "  DEPENDS ${scripts})\n"
               "add_custom_target(tavrin ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/tavrin)\n");
    // The script is written before configuring, so the glob finds it and the first build has
    // something to copy.
    set_program("ran");
    // The project is only configured here, not built: the wrapper's first call does the build,
    // which the test sees as "Generating bin/tavrin" on stderr.
    auto configured = run_process({"cmake", "-S", source.string(), "-B", build.string(), "-G", "Ninja"});
    EXPECT_EQ(configured.status, 0) << configured.err;
    // The link is relative and dangles until the first build writes `bin/tavrin` beside it.
    fs::create_symlink("bin/tavrin", build / "tavrin");
  }
  void set_program(const std::string& word) {
    // The script echoes the word, then its arguments. For example, `set_program("rebuilt")` run
    // with `{"status"}` prints "rebuilt status\n". The mode is set to 0755 so the copied file can
    // be run.
    write_text(source / "program.sh", "#!/bin/sh\necho " + word + " \"$@\"\n");
    ::chmod((source / "program.sh").c_str(), 0755);
  }
  ProcessResult wrapper(const std::vector<std::string>& args) const {
    // The real wrapper from the source tree is run against the fake build folder, so only its
    // build-then-run behaviour is tested.
    std::vector<std::string> argv{(kSourceDir / "tavrin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env["TAVRIN_BUILD_DIR"] = build.string();
    return run_process(argv, o);
  }
};

TEST(Wrapper, PrintsNothingOfTheBuildWhenNothingNeedsBuilding) {
  FakeProject project;
  auto first = project.wrapper({"status"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "ran status\n");
  EXPECT_NE(first.err.find("Generating bin/tavrin"), std::string::npos) << first.err;

  auto again = project.wrapper({"status"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ran status\n");
  // The second run builds nothing, and the wrapper must keep stderr empty then. The third run,
  // after the script changed, must show the rebuild again.
  EXPECT_EQ(again.err, "");

  project.set_program("rebuilt");
  auto changed = project.wrapper({"status"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "rebuilt status\n");
  EXPECT_NE(changed.err.find("Generating bin/tavrin"), std::string::npos) << changed.err;
}

// The README's lines and fenced blocks.
std::vector<std::string> readme_lines() {
  std::istringstream in(read_text(kSourceDir / "README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string readme_line_starting(const std::string& start) {
  for (const auto& line : readme_lines())
    if (line.starts_with(start)) return line.substr(0, line.find('#'));
  // This failure is not fatal: the empty string makes the caller's own checks fail with their own
  // message.
  ADD_FAILURE() << "README has no line starting " << start;
  return "";
}
std::vector<json> readme_json_blocks() {
  std::vector<json> blocks;
  std::string body;
  bool inside = false;
  for (const auto& line : readme_lines()) {
    // Only fences written exactly as "```json" and "```" count, and other fenced blocks are
    // skipped. `json::parse` throws on a malformed body.
    if (!inside && line == "```json") {
      inside = true;
      body.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(json::parse(body));
    } else if (inside) {
      body += line + "\n";
    }
  }
  return blocks;
}
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  // Splitting on whitespace makes the README's spacing irrelevant.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// An MCP session's first two requests and what came back.
std::vector<json> talk(std::vector<std::string> argv, RunOptions options, const fs::path& bin) {
  // argv[0] is looked up the way a client's PATH would find it.
  if (argv[0] == "tavrin") argv[0] = (bin / "tavrin").string();
  // Each request sits on its own line. The replies are parsed one per line as well, so any stdout
  // line that is not JSON makes `json::parse` throw.
  options.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
  auto r = run_process(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> replies;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) replies.push_back(json::parse(line));
  return replies;
}

TEST(Readme, InstallStepAndClientEntriesWorkAsWritten) {
  Sandbox sb;
  const fs::path prefix = sb.root() / "prefix";
  auto install = words(readme_line_starting("cmake --install "));
  // The README's line is pinned word for word. Only the build folder (word 2) and the prefix (word
  // 4) are then replaced, with the built binary's folder and a sandbox prefix.
  ASSERT_EQ(install, (std::vector<std::string>{"cmake", "--install", "build", "--prefix", "~/.local", "--strip"}));
  install[2] = tavrin_binary().parent_path().string();
  install[4] = prefix.string();
  auto installed = run_process(install);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const fs::path bin = prefix / "bin";
  auto version = run_process({(bin / "tavrin").string(), "--version"});
  EXPECT_EQ(version.out, "tavrin 1.0.0\n");
  {
    SCOPED_TRACE("the portal, served by the portal's program installed beside it");
    RunOptions at_home;
    at_home.env = sb.env();
    at_home.cwd = sb.home();
    BackgroundProcess portal({(bin / "tavrin").string(), "start-portal", "-p", "0"}, at_home);
    EXPECT_TRUE(portal.wait_for_out("Listening on")) << portal.err();
    portal.stop();
  }

  fs::path project = sb.make_dir("project");
  RunOptions in_project = in_dir(project);
  in_project.env = sb.env();
  // PATH holds the installed prefix and the system folders only, so no other `tavrin` on the
  // machine can be found.
  in_project.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  ASSERT_EQ(run_process({(bin / "tavrin").string(), "init"}, in_project).status, 0);

  auto check = [](const std::vector<json>& replies) {
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "tavrin-mcp");
    EXPECT_EQ(replies[1]["result"]["tools"].size(), 8u) << replies[1].dump();
  };
  {
    SCOPED_TRACE("Claude Code");
    auto line = words(readme_line_starting("claude mcp add tavrin -- "));
    // The words "claude", "mcp", "add", "tavrin" and "--" are five, so the client's command starts
    // at the sixth word.
    std::vector<std::string> command(line.begin() + 5, line.end());  // after "--"
    check(talk(command, in_project, bin));
  }
  std::vector<json> blocks = readme_json_blocks();
  // The first block is taken as Cursor's entry and the second as the generic client's.
  ASSERT_EQ(blocks.size(), 2u);
  {
    SCOPED_TRACE("Cursor");
    const json& entry = blocks[0]["mcpServers"]["tavrin"];
    std::vector<std::string> command{entry["command"]};
    for (std::string arg : entry["args"]) {
      // The placeholder is replaced with the project path, as Cursor would substitute it.
      if (arg == "${workspaceFolder}") arg = project.string();
      command.push_back(arg);
    }
    RunOptions elsewhere = in_project;
    elsewhere.cwd = sb.home();  // Cursor's own working folder is not the project
    check(talk(command, elsewhere, bin));
  }
  {
    SCOPED_TRACE("generic stdio client");
    const json& entry = blocks[1];
    std::vector<std::string> command{entry["command"]};
    for (std::string arg : entry["args"]) command.push_back(arg);
    // The generic entry names a placeholder cwd, so the test checks the placeholder and runs in
    // the real project instead.
    ASSERT_EQ(entry["cwd"], "/path/to/project");
    check(talk(command, in_project, bin));
  }
}

}  // namespace
}  // namespace tavrin::test

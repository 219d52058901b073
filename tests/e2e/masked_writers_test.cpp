// Secrets in outside text (a commit message, a file name that reaches the ledger
// and the recent-change lines) are masked in every writer that shows them, however
// the key is parted from its value: the mask runs before control characters are
// replaced, so a tab or line break there cannot hide the secret from it.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// What may stand between a key and its value.
struct Separator {
  const char* tag;
  const char* text;
};
const Separator kSeparators[] = {
    {"sp", " "}, {"tab", "\t"}, {"cr", "\r"}, {"lf", "\n"}, {"vt", "\v"}, {"nel", "\u0085"},
};

// A secret shape around its value, with the separator between key and value.
struct Shape {
  const char* tag;
  std::function<std::string(const std::string& sep, const std::string& value)> form;
};
const Shape kKeyedShapes[] = {
    {"pw", [](const std::string& sep, const std::string& v) { return "password:" + sep + "\"" + v + "\""; }},
    {"db", [](const std::string& sep, const std::string& v) { return "DB_PASSWORD=" + sep + "\"" + v + "\""; }},
    {"ak", [](const std::string& sep, const std::string& v) { return "api_key" + sep + "='" + v + "'"; }},
};
// An address holds no white space and a file name no "/": this one goes into the
// commit message only.
std::string address_form(const std::string& value) { return "postgres://u:" + value + "@h"; }

// The value of a shape under a separator, for a commit ("c") or a file name ("f"):
// each one its own, so that a leak names its source.
std::string secret(char where, const Shape& shape, const Separator& sep) {
  return std::string(1, where) + shape.tag + sep.tag + "Q7x";
}

// Every shape under every separator in one commit summary.
std::string commit_message() {
  std::string message = "fix";
  for (const auto& sep : kSeparators)
    for (const auto& shape : kKeyedShapes) message += " " + shape.form(sep.text, secret('c', shape, sep));
  return message + " " + address_form("cpgQ7x");
}

// One file per separator, its name holding every keyed shape.
std::string file_name(const Separator& sep) {
  std::string name;
  for (const auto& shape : kKeyedShapes) name += shape.form(sep.text, secret('f', shape, sep)) + " ";
  return name + "x.py";
}

std::vector<std::string> all_secrets() {
  std::vector<std::string> out{"cpgQ7x"};
  for (const auto& sep : kSeparators)
    for (const auto& shape : kKeyedShapes)
      for (char where : {'c', 'f'}) out.push_back(secret(where, shape, sep));
  return out;
}

// The first control byte other than a line feed (C0, DEL, or C1 as UTF-8), if any.
std::optional<size_t> control_byte_at(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) return i;
  }
  return std::nullopt;
}

// Every regular file below a folder, one after another.
std::string all_files_below(const fs::path& folder) {
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) text += read_text(e.path());
  return text;
}

TEST(MaskedWriters, SecretShapesInCommitsAndFileNamesAreMaskedInEveryWriter) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  git_init(root);
  ASSERT_EQ(sb.tavrin({"init"}, in_dir(root)).status, 0);
  const fs::path manifest = root / ".tavrin" / "tavrin_manifest.json";
  auto m = nlohmann::ordered_json::parse(read_text(manifest));
  m["config"]["watcher_debounce_ms"] = 50;
  m["config"]["auto_backup"] = false;
  write_text(manifest, m.dump(2));
  fs::create_directories(root / "src");

  // One daemon run, with the bridge on a port the system picks: the files reach the
  // ledger, the commit the index, and both reach the agent files. NO_COLOR keeps
  // the log's own colours out of its output.
  auto options = in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  options.env["NO_COLOR"] = "1";
  options.env["TAVRIN_BRIDGE_PORT"] = "0";
  auto daemon = sb.start_tavrin({"-v", "watch", "--bridge"}, options);
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  const std::string bridge_lead = "Integration Bridge: http://127.0.0.1:";
  const size_t lead_at = daemon->out().find(bridge_lead);
  ASSERT_NE(lead_at, std::string::npos) << daemon->out();
  const std::string bridge =
      "http://127.0.0.1:" + std::to_string(std::stoi(daemon->out().substr(lead_at + bridge_lead.size())));
  for (size_t i = 0; i < std::size(kSeparators); ++i)
    write_text(root / "src" / file_name(kSeparators[i]), "def marked_" + std::to_string(i) + "():\n    pass\n");
  const auto ledger_size = [&] {
    return nlohmann::json::parse(read_text(manifest))["evolution_ledger"].size();
  };
  ASSERT_TRUE(wait_until([&] { return ledger_size() >= std::size(kSeparators); }, 60s))
      << daemon->out() << daemon->err();
  // Only the new files: the daemon writes its agent files beside them meanwhile.
  git(root, {"add", "src"});
  git(root, {"commit", "-q", "--cleanup=verbatim", "-m", commit_message()});
  const std::string short_id = git(root, {"rev-parse", "--short=7", "HEAD"}).substr(0, 7);
  const fs::path agent_files[] = {root / "CLAUDE.md", root / "TAVRIN_CONTEXT.md", root / ".cursorrules",
                                  sb.root() / "ki" / "tavrin" / "artifacts" / "recent_activity.md"};
  for (const auto& file : agent_files)
    ASSERT_TRUE(wait_until([&] { return read_text(file).find("- " + short_id) != std::string::npos; }, 60s))
        << file << "\n" << read_text(file) << daemon->out() << daemon->err();
  ASSERT_TRUE(daemon->wait_for_out("Brain synced after commit", 60s)) << daemon->out() << daemon->err();

  // The bridge's answers, while it runs: the stream context has the files as focal files.
  nlohmann::json focus = nlohmann::json::array();
  for (const auto& sep : kSeparators)
    focus.push_back({{"file_path", (root / "src" / file_name(sep)).string()},
                     {"score", 100},
                     {"last_modified", "2026-01-01T00:00:00+00:00"}});
  write_text(root / ".tavrin" / "intent_log.json",
             nlohmann::json{{"updated_at", "2026-01-01T00:00:00+00:00"}, {"entries", focus}}.dump());
  const std::string token = read_text(root / ".tavrin" / "bridge_token");
  const auto ask_bridge = [&](const std::string& route) {
    auto r = run_process(
        {"curl", "-s", "--max-time", "20", "-H", "Authorization: Bearer " + token, bridge + route});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string stream_reply = ask_bridge("/v1/context/stream");
  const std::string bridge_context_reply = ask_bridge("/v1/context");
  daemon->stop(SIGTERM);

  const auto run = [&](const std::vector<std::string>& args) {
    auto o = in_dir(root);
    o.env["NO_COLOR"] = "1";
    auto r = sb.tavrin(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out + r.err;
  };
  const fs::path session_file = root / ".tavrin" / "session_context.md";
  // Every writer of what agents or a terminal are shown, in the order they run
  // (`context` and `restore` each rewrite session_context.md).
  const struct {
    const char* name;
    std::function<std::string()> text;
  } writers[] = {
      {"CLAUDE.md", [&] { return read_text(root / "CLAUDE.md"); }},
      {"TAVRIN_CONTEXT.md", [&] { return read_text(root / "TAVRIN_CONTEXT.md"); }},
      {".cursorrules", [&] { return read_text(root / ".cursorrules"); }},
      {"knowledge item", [&] { return all_files_below(sb.root() / "ki"); }},
      {"watch output", [&] { return daemon->out() + daemon->err(); }},
      {"bridge stream context", [&] { return stream_reply; }},
      {"bridge context", [&] { return bridge_context_reply; }},
      {"tavrin context", [&] { return run({"context"}); }},
      {"session_context.md from context", [&] { return read_text(session_file); }},
      {"tavrin restore", [&] { return run({"restore"}); }},
      {"session_context.md from restore", [&] { return read_text(session_file); }},
      {"get_project_context", [&] {
         auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, mcp::call_line(1, "get_project_context", nullptr)));
         EXPECT_EQ(r.status, 0) << r.err;
         auto reply = nlohmann::json::parse(r.out);
         return reply["result"]["content"][0]["text"].get<std::string>();
       }},
  };
  const std::vector<std::string> secrets = all_secrets();
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string text = writer.text();
    // The shapes reached this output, masked.
    EXPECT_NE(text.find("[SECRET_REDACTED]"), std::string::npos) << text;
    std::string shown;
    for (const auto& value : secrets)
      if (text.find(value) != std::string::npos) shown += " " + value;
    EXPECT_EQ(shown, "") << text;
    const auto control = control_byte_at(text);
    EXPECT_FALSE(control) << "control byte " << int(static_cast<unsigned char>(text[control.value_or(0)]))
                          << " at " << control.value_or(0) << "\n"
                          << text;
  }
}

}  // namespace
}  // namespace tavrin::test

// The command-line definition (29 subcommands) on CLI11, and its conversion into Cli.
//
// Values are taken as text and checked by our own validators, because the rules
// are stricter than CLI11's number parsing: unsigned numbers accept only decimal
// digits with an optional "+", and every text must be valid UTF-8.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>

#include "cli/commands.h"
#include "common/utf8.h"

namespace tavrin::cli {

namespace {

constexpr const char* kAbout = "Universal Persistent Memory Layer for AI Coding Agents";
constexpr const char* kLongAbout =
    "\nTAVRIN maintains complete, portable project memory (code, conversations,\n"
    "decisions, architecture) that survives folder changes, restarts, logouts,\n"
    "account switches, and directory switches.\n"
    "\n"
    "Multi-project support: TAVRIN tracks ALL your projects globally and lets you\n"
    "switch context instantly without losing memory.\n";
constexpr const char* kTrayLong =
    "This is the recommended entry point for non-developers. Registers a system tray icon, "
    "starts the real-time file watcher and the loop guardian. When the AI agent gets stuck in a "
    "repeat action pattern, a native OS desktop notification is fired immediately.";

std::optional<uint64_t> parse_unsigned(const std::string& s, uint64_t max) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || out > max) return std::nullopt;
  return out;
}

std::optional<int64_t> parse_signed(const std::string& s) {
  std::string_view v = s;
  bool plus = !v.empty() && v[0] == '+';
  if (plus) v.remove_prefix(1);
  if (v.empty() || (plus && v[0] == '-')) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

const CLI::Validator kText(
    [](std::string& v) { return is_valid_utf8(v) ? std::string() : "invalid UTF-8 was detected"; },
    "TEXT", "text");
const CLI::Validator kU64(
    [](std::string& v) {
      return parse_unsigned(v, std::numeric_limits<uint64_t>::max())
                 ? std::string()
                 : "invalid digit found in string, or number too large to fit in target type";
    },
    "", "u64");
const CLI::Validator kU16(
    [](std::string& v) {
      if (!parse_unsigned(v, std::numeric_limits<uint64_t>::max()))
        return std::string("invalid digit found in string");
      return parse_unsigned(v, 65535) ? std::string() : v + " is not in 0..=65535";
    },
    "", "u16");
const CLI::Validator kI64(
    [](std::string& v) {
      return parse_signed(v) ? std::string()
                             : "invalid digit found in string, or number too large to fit";
    },
    "", "i64");

// Builds one subcommand's arguments while keeping the values in a shared table.
class Builder {
 public:
  explicit Builder(CLI::App* app) : app_(app) {}

  void text(const std::string& flags, const std::string& value_name, std::string help,
            std::optional<std::string>* out, const CLI::Validator& check = kText) {
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(check);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->each([out](const std::string& v) { *out = v; });
  }
  void required_text(const std::string& flags, const std::string& value_name, std::string help,
                     std::string* out) {
    auto* opt = app_->add_option(flags, *out, help)->type_name(value_name)->check(kText);
    opt->required()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  template <typename Int>
  void number(const std::string& flags, const std::string& value_name, std::string help,
              const std::string& default_text, Int* out, const CLI::Validator& check) {
    *out = convert<Int>(default_text);
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(check);
    opt->default_str(default_text)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->each([out](const std::string& v) { *out = convert<Int>(v); });
  }
  void optional_u64(const std::string& flags, const std::string& value_name, std::string help,
                    std::optional<uint64_t>* out) {
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(kU64);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->each([out](const std::string& v) { *out = convert<uint64_t>(v); });
  }
  void flag(const std::string& flags, std::string help, bool* out) {
    auto* opt = app_->add_flag(flags, *out, help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

 private:
  template <typename Int>
  static Int convert(const std::string& v) {
    if constexpr (std::is_signed_v<Int>) return static_cast<Int>(*parse_signed(v));
    else return static_cast<Int>(*parse_unsigned(v, std::numeric_limits<Int>::max()));
  }
  CLI::App* app_;
};

// The whole definition, filling `cli` as options are matched.
struct Definition {
  CLI::App root{kAbout, "tavrin"};
  CLI::App* help_command = nullptr;
  std::string help_topic;
  std::vector<std::pair<CLI::App*, std::function<Commands()>>> subcommands;
  int verbose = 0;

  // Every command's values live here until the chosen one is copied out.
  Init init; Watch watch; Start start; Context context; PowerUp power_up; Restore restore;
  Switch switch_; List list; Search search; Snapshot snapshot; Export export_; LinkDeps link_deps;
  Analyze analyze; Session session; LogError log_error; Graph graph; StartServer start_server;
  StartPortal start_portal; Login login; Audit audit; Digest digest; Sessions sessions; Tray tray;
  Autostart autostart;

  explicit Definition(bool long_help);

  CLI::App* add(const std::string& name, const std::string& about, std::function<Commands()> make) {
    CLI::App* sub = root.add_subcommand(name, about);
    sub->add_flag_function("-v,--verbose", [this](int64_t n) { verbose += static_cast<int>(n); },
                           "Verbosity level. Use -v for debug, -vv for trace");
    subcommands.emplace_back(sub, std::move(make));
    return sub;
  }
};

Definition::Definition(bool long_help) {
  root.set_version_flag("-V,--version", "tavrin 1.0.0");
  root.add_flag_function("-v,--verbose", [this](int64_t n) { verbose += static_cast<int>(n); },
                         "Verbosity level. Use -v for debug, -vv for trace");
  if (long_help) root.footer(kLongAbout);
  root.require_subcommand(1);

  {
    Builder b(add("init", "Initialize a new TAVRIN project in the current directory",
                  [this] { return Commands{init}; }));
    b.text("-n,--name", "NAME", "Project name (defaults to directory name)", &init.name);
    init.language = "rust";
    std::optional<std::string> language;
    auto* sub = subcommands.back().first;
    auto* opt = sub->add_option("-l,--language", init.language,
                                "Primary language (rust, python, typescript, javascript, go)");
    opt->type_name("LANGUAGE")->check(kText)->default_str("rust");
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  for (auto [name, about, target] :
       {std::tuple{"watch", "Start the real-time file and git watcher daemon", 0},
        std::tuple{"start", "Start the real-time file and git watcher daemon (alias for watch)", 1}}) {
    std::optional<std::string>* path = target == 0 ? &watch.path : &start.path;
    bool* bridge = target == 0 ? &watch.bridge : &start.bridge;
    Builder b(add(name, about, [this, target]() -> Commands {
      if (target == 0) return watch;
      return start;
    }));
    b.text("-p,--path", "PATH", "Watch directory (defaults to current dir)", path);
    b.flag("-b,--bridge", "Spin up localized integration bridge server", bridge);
  }
  {
    CLI::App* sub = add("context", "Generate rich, ready-to-paste context for AI agents",
                        [this] { return Commands{context}; });
    Builder b(sub);
    b.text("-e,--export", "EXPORT", "Export context to a file (or use '-' for raw stdout)",
           &context.export_to);
    sub->add_option("--include", context.include,
                    "Include an additional project alias to merge into the context block")
        ->type_name("ALIAS")
        ->check(kText)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  {
    CLI::App* sub = add("power-up", "Ingest an external project directory into the global workspace registry",
                        [this] { return Commands{power_up}; });
    Builder b(sub);
    b.required_text("path", "PATH", "Target directory to ingest and index", &power_up.path);
    b.text("-a,--alias", "ALIAS", "Alias name for this workspace in the global registry", &power_up.alias);
  }
  Builder(add("restore", "Auto-detect nearest .tavrin/ folder (upward search) and restore full context",
              [this] { return Commands{restore}; }))
      .text("-f,--from", "FROM", "Starting path for upward search (defaults to current dir)", &restore.from);
  Builder(add("switch", "Switch to another known project by name or path", [this] { return Commands{switch_}; }))
      .required_text("target", "TARGET", "Project name or absolute path", &switch_.target);
  Builder(add("list", "List all known projects from the global index", [this] { return Commands{list}; }))
      .flag("-l,--long", "Show full paths", &list.long_paths);
  {
    Builder b(add("search", "Full-text search across project memory", [this] { return Commands{search}; }));
    b.text("query", "QUERY", "Search query", &search.query);
    b.flag("-g,--global", "Search across ALL known projects (not just current)", &search.global);
    b.number("-l,--limit", "LIMIT", "Maximum results to show", "20", &search.limit, kU64);
    b.flag("-i,--interactive", "Enter persistent interactive query shell", &search.interactive);
  }
  Builder(add("snapshot", "Force-save current session to conversations/ snapshot", [this] { return Commands{snapshot}; }))
      .text("-n,--note", "NOTE", "Optional note to attach to the snapshot", &snapshot.note);
  add("status", "Show current project status, loop guard state, and last session", [] { return Commands{Status{}}; });
  add("backup", "Manually trigger a backup of .tavrin/", [] { return Commands{Backup{}}; });
  Builder(add("export", "Export .tavrin/ as a portable archive (.tar.gz)", [this] { return Commands{export_}; }))
      .text("-o,--output", "OUTPUT", "Output file path", &export_.output);
  add("diagnose", "Run a comprehensive environment and database health audit", [] { return Commands{Diagnose{}}; });
  {
    Builder b(add("link-deps", "Register a directional dependency arc between two workspaces",
                  [this] { return Commands{link_deps}; }));
    b.required_text("-p,--parent", "PARENT", "Alias of the upstream / library workspace", &link_deps.parent);
    b.required_text("-c,--child", "CHILD", "Alias of the consumer / downstream workspace", &link_deps.child);
    b.flag("--unlink", "Remove the arc instead of adding it", &link_deps.unlink);
    b.flag("-l,--list", "List all arcs for the given alias instead", &link_deps.list);
  }
  Builder(add("analyze", "Scan parent workspace for structural signature mutations and print impact matrix",
              [this] { return Commands{analyze}; }))
      .required_text("-p,--parent", "PARENT", "Alias of the parent workspace to scan", &analyze.parent);
  Builder(add("session", "Manage the active developer intent session", [this] { return Commands{session}; }))
      .flag("-t,--track", "Start background intent tracking and focus score polling loop", &session.track);
  {
    Builder b(add("log-error",
                  "Telemetry inflow: log a compilation or command error to flag the current context stream as failed",
                  [this] { return Commands{log_error}; }));
    b.required_text("-c,--cmd", "CMD", "Command that failed (e.g. \"cargo build\")", &log_error.cmd);
    b.required_text("-e,--err", "ERR", "Error stderr or compiler failure output", &log_error.err);
  }
  Builder(add("graph", "Visualise the cross-workspace dependency graph and trace signature mutations",
              [this] { return Commands{graph}; }))
      .text("-t,--trace", "TRACE", "Recursively trace mutation cascades for a specific symbol", &graph.trace);
  add("cleanup", "Run storage maintenance: VACUUM/ANALYZE databases, rotate logs, and evict stale locks",
      [] { return Commands{Cleanup{}}; });
  add("start-mcp", "Start native Model Context Protocol (MCP) server over stdin/stdout", [] { return Commands{StartMcp{}}; });
  Builder(add("start-server", "Start Model Context Protocol (MCP) server over TCP socket (for cloud/enterprise deployment)",
              [this] { return Commands{start_server}; }))
      .number("-p,--port", "PORT", "TCP port to listen on (default: 8080)", "8080", &start_server.port, kU16);
  Builder(add("start-portal", "Start the TAVRIN Developer Brain + Enterprise Admin Portal REST API server",
              [this] { return Commands{start_portal}; }))
      .number("-p,--port", "PORT", "HTTP port to listen on (default: 9090)", "9090", &start_portal.port, kU16);
  Builder(add("login", "Authenticate to TAVRIN Cloud for cross-device memory sync", [this] { return Commands{login}; }))
      .required_text("email", "EMAIL", "Your registered enterprise or personal email address", &login.email);
  {
    Builder b(add("audit", "Enterprise audit log — view, export, or clear MCP tool invocation records",
                  [this] { return Commands{audit}; }));
    b.text("-e,--export", "FILE", "Export audit log to a JSON file", &audit.export_to);
    b.optional_u64("-t,--tail", "N", "Show only the last N entries", &audit.tail);
    b.flag("--clear", "Clear the audit log (irreversible)", &audit.clear);
    b.flag("--verify", "Verify the cryptographic hash chain integrity of the audit log", &audit.verify);
  }
  {
    Builder b(add("digest",
                  "Generate a human-readable summary of all AI agent memories (the Ridevudevuv Avavedorov Uvevaz)",
                  [this] { return Commands{digest}; }));
    b.number("-d,--days", "DAYS", "Number of past days to include in the digest (default: 7)", "7", &digest.days, kI64);
    b.text("-e,--export", "FILE", "Export the digest as a Markdown file", &digest.export_to);
    b.flag("--ledger", "Show only the immutable blockchain audit ledger", &digest.ledger);
  }
  {
    Builder b(add("sessions", "Tavrin Sessions™ — personal AI memory and cross-tab LLM coherence",
                  [this] { return Commands{sessions}; }));
    b.flag("--init", "Initialize the sessions identity ledger", &sessions.init);
    b.text("--set", "KEY=VALUE", "Set a profile key/value (e.g. --set expertise_rust=expert)", &sessions.set);
    b.text("--episode", "SUMMARY", "Add an episodic memory event", &sessions.episode);
    b.number("--importance", "IMPORTANCE", "Importance score for the episode (1-10, default 5)", "5",
             &sessions.importance, kI64);
    b.text("--goal", "TITLE", "Add an active goal", &sessions.goal);
    b.text("--context", "TAB_ID", "Generate context injection block for this tab ID", &sessions.context);
    b.text("--log", "TAB:TOPIC:LLM", "Log/update an active LLM session tab (format: tab_id:topic:llm)", &sessions.log);
    b.text("--close", "TAB_ID", "Close/remove an active session tab", &sessions.close);
    b.flag("--show", "Show all sessions data (profile, goals, episodes, active tabs)", &sessions.show);
  }
  {
    CLI::App* sub = add("tray", "Start TAVRIN in background tray mode — watcher + loop guardian + portal",
                        [this] { return Commands{tray}; });
    if (long_help) sub->footer(std::string("\n") + kTrayLong);
    Builder b(sub);
    b.number("-p,--port", "PORT", "HTTP port for the Control Portal (default: 9090)", "9090", &tray.port, kU16);
    b.flag("--no-autostart", "Skip registering this binary in OS auto-start (not recommended)", &tray.no_autostart);
  }
  Builder(add("autostart", "Register or remove TAVRIN from OS startup (auto-start on login)",
              [this] { return Commands{autostart}; }))
      .flag("--remove", "Remove TAVRIN from OS startup instead of adding it", &autostart.remove);

  help_command = root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_command->add_option("command", help_topic, "The subcommand whose help to print");
}

}  // namespace

bool is_server_style(const Commands& command) {
  return std::holds_alternative<StartMcp>(command) || std::holds_alternative<StartServer>(command) ||
         std::holds_alternative<StartPortal>(command) || std::holds_alternative<Tray>(command);
}

ParseOutcome parse_command_line(int argc, char** argv) {
  bool long_help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help") long_help = true;
  }
  Definition def(long_help);
  if (argc > 0) def.root.name(std::filesystem::path(argv[0]).filename().string());

  if (argc <= 1) {
    std::fputs(def.root.help().c_str(), stderr);
    return {std::nullopt, 2};
  }
  try {
    def.root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = def.root.exit(e);
    return {std::nullopt, code == 0 ? 0 : 2};
  }
  if (def.help_command->parsed()) {
    if (def.help_topic.empty()) {
      std::fputs(def.root.help().c_str(), stdout);
      return {std::nullopt, 0};
    }
    for (auto& [sub, make] : def.subcommands) {
      if (sub->get_name() == def.help_topic) {
        std::fputs(sub->help().c_str(), stdout);
        return {std::nullopt, 0};
      }
    }
    std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", def.help_topic.c_str());
    return {std::nullopt, 2};
  }
  for (auto& [sub, make] : def.subcommands) {
    if (sub->parsed()) {
      Cli cli{static_cast<uint8_t>(std::min(def.verbose, 255)), make()};
      return {cli, 0};
    }
  }
  std::fputs("error: a subcommand is required but one was not provided\n", stderr);
  return {std::nullopt, 2};
}

}  // namespace tavrin::cli

// The command-line definition (29 subcommands) on CLI11, and its conversion into Cli.
//
// Values are taken as text and checked by our own validators, because the rules
// are stricter than CLI11's number parsing: unsigned numbers accept only decimal
// digits with an optional "+", and every text must be valid UTF-8.
//
// CLI11 is used for matching, but the outcomes are ours: help and version go to
// standard output with status 0, every usage error goes to standard error as
// "error: ...", the usage line of the command at hand and a pointer to --help,
// with status 2. "-h" prints the short help, "--help" and the `help` subcommand
// the long one (the root's and tray's long descriptions).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "cli/commands.h"
#include "common/utf8.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace {

// The -V and --version flags print "tavrin " followed by this text on standard output with status
// 0, by way of CallForVersion.
constexpr const char* kVersion = "1.0.0";
// The root's short description. Short help shows it; long help shows kLongAbout instead, because
// the formatter looks the root up in its long-description map.
constexpr const char* kAbout = "Universal Persistent Memory Layer for AI Coding Agents";
// Only --help and the `help` subcommand show this text. It already ends with a line feed, so
// make_description adds just one more to leave a blank line.
constexpr const char* kLongAbout =
    "\nTAVRIN maintains complete, portable project memory (code, conversations,\n"
    "decisions, architecture) that survives folder changes, restarts, logouts,\n"
    "account switches, and directory switches.\n"
    "\n"
    "Multi-project support: TAVRIN tracks ALL your projects globally and lets you\n"
    "switch context instantly without losing memory.\n";
// The tray's short description. It is also the first paragraph of the tray's long description,
// which is built from this text plus kTrayLong.
constexpr const char* kTrayAbout =
    "Start TAVRIN in background tray mode — watcher + loop guardian + portal";
constexpr const char* kTrayLong =
    "This is the recommended entry point for non-developers. Registers a system tray icon, "
    "starts the real-time file watcher and the loop guardian. When the AI agent gets stuck in a "
    "repeat action pattern, a native OS desktop notification is fired immediately.";
// The root and every subcommand share this help text. Each -v, wherever it appears, adds to
// Definition::verbose, so "-vv" or "-v search -v" both count 2.
constexpr const char* kVerboseHelp = "Verbosity level. Use -v for debug, -vv for trace";

// Parses an unsigned decimal number no greater than `max`, allowing one leading '+'. For example,
// "+42" gives 42, while "42a", "-1", "" and "70000" with a max of 65535 all give nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view v, uint64_t max) {
  // Only one '+' is stripped. from_chars accepts no sign for an unsigned type, so "++1" and "-1"
  // both fail after this.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The value is refused if it is not a number (this includes overflow past uint64_t, which is
  // result_out_of_range), if characters follow the digits, or if it is above `max`.
  if (ec != std::errc() || p != v.data() + v.size() || out > max) return std::nullopt;
  return out;
}

// Parses a signed 64-bit decimal number with an optional '+' or '-'. from_chars reports both
// malformed text and overflow, and either gives nullopt.
std::optional<int64_t> parse_signed(std::string_view v) {
  bool plus = !v.empty() && v[0] == '+';
  if (plus) v.remove_prefix(1);
  // Without this check "+-5" would parse: once the '+' is gone, from_chars reads "-5" as -5.
  if (v.empty() || (plus && v[0] == '-')) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// Why `v` is not an unsigned number no greater than `max`; empty when it is one.
std::string unsigned_problem(std::string_view v, uint64_t max) {
  // A valid value returns the empty string, and CLI11 reads an empty string from a validator as
  // success.
  if (parse_unsigned(v, max)) return {};
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // An all-digit value can only have failed on range. For example, "99999" checked as u16 gives
  // "'99999' is not in 0..=65535", and "0x10" or "-1" gives the "not an unsigned decimal number"
  // message.
  bool all_digits = !digits.empty() &&
                    digits.find_first_not_of("0123456789") == std::string_view::npos;
  // The value is quoted as typed: the usage error shows it when it is printed.
  if (all_digits) return fmt::format("'{}' is not in 0..={}", v, max);
  return fmt::format("'{}' is not an unsigned decimal number", v);
}

// The validators carry no description, so the help shows only the value name.
const CLI::Validator kText(
    [](std::string& v) {
      // CLI11 treats a non-empty returned string as the validation error. describe() then turns
      // "name: message" into "invalid value for 'name': message".
      return is_valid_utf8(v) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "", "text");
// Accepts any decimal number that fits uint64_t. The --limit and --tail values use this check.
const CLI::Validator kU64(
    [](std::string& v) { return unsigned_problem(v, std::numeric_limits<uint64_t>::max()); }, "",
    "u64");
// Used for the port options. "65536" is refused with the range message, and after a pass
// convert<uint16_t> cannot truncate the value.
const CLI::Validator kU16(
    [](std::string& v) { return unsigned_problem(v, std::numeric_limits<uint16_t>::max()); }, "",
    "u16");
// Used for --days and --importance, where a leading '-' is allowed.
const CLI::Validator kI64(
    [](std::string& v) {
      // parse_signed does not separate malformed text from overflow, so both get this one message.
      return parse_signed(v) ? std::string()
                             : fmt::format("'{}' is not a signed 64-bit decimal number", v);
    },
    "", "i64");

// Help layout: value names without CLI11's type suffixes, defaults as
// "[default: x]", positionals shown by their value name, and the long
// descriptions when the long help was asked for.
class HelpFormatter : public CLI::Formatter {
 public:
  // help_of sets this before every render. The root and its subcommands share one formatter, so
  // the flag holds whatever the last render asked for.
  void set_long(bool on) { long_ = on; }
  // Keyed by the App's address. Only the root and the tray get an entry, so for any other command
  // long help falls back to the short description.
  void set_long_description(const CLI::App* app, std::string text) {
    long_descriptions_[app] = std::move(text);
  }

  // Gives the description followed by a blank line. A missing trailing line feed is added first,
  // so "abc" becomes "abc\n\n".
  std::string make_description(const CLI::App* app) const override {
    std::string desc = app->get_description();
    if (long_) {
      auto it = long_descriptions_.find(app);
      if (it != long_descriptions_.end()) desc = it->second;
    }
    // An app with no description contributes nothing at all, not even a blank line.
    if (desc.empty()) return {};
    if (!desc.ends_with("\n")) desc += "\n";
    return desc + "\n";
  }
  // A positional is listed by its value name (for example "PATH" for power-up), and an option by
  // every spelling it has, short and long.
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_type_name();
    return opt->get_name(false, true);
  }
  // Builds the value part after an option's names. Flags, which expect no items, and positionals
  // get nothing. Others get " NAME", then " ..." when the option collects a vector such as
  // --include, then " (required)".
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_items_expected_max() == 0) return {};
    std::string out = " " + opt->get_type_name();
    // expected_max_vector_size is how CLI11 marks an option bound to a vector, one that can be
    // given more than once.
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    if (opt->get_required()) out += " (required)";
    return out;
  }
  // The default is appended only for options that take a value. For example, --limit reads
  // "Maximum results to show [default: 20]".
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    if (opt->get_items_expected_max() != 0 && !opt->get_default_str().empty())
      desc += " [default: " + opt->get_default_str() + "]";
    return desc;
  }

 private:
  // False gives the short descriptions; true swaps in the long_descriptions_ entries.
  bool long_ = false;
  // App pointer to long description text. Set only while the Definition is being built.
  std::map<const CLI::App*, std::string> long_descriptions_;
};

// Adds one subcommand's arguments, each writing into a field of its variant.
class Builder {
 public:
  // A non-owning handle on one subcommand. Builders are used as temporaries while the Definition
  // is built and keep no state of their own.
  explicit Builder(CLI::App* app) : app_(app) {}

  // The option is not bound to a variable. Its each() callback fills the optional, so `out` stays
  // nullopt when the option is absent. With the Throw policy a repeat is an error, which
  // describe() rewords as "cannot be used multiple times".
  void text(const std::string& flags, const std::string& value_name, const std::string& help,
            std::optional<std::string>* out) {
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(kText);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->each([out](const std::string& v) { *out = v; });
  }
  // Bound directly to the string. A missing value makes CLI11 throw RequiredError, which
  // describe() rewords as "the following required argument was not provided".
  void required_text(const std::string& flags, const std::string& value_name,
                     const std::string& help, std::string* out) {
    auto* opt = app_->add_option(flags, *out, help)->type_name(value_name)->check(kText);
    opt->required()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // `out` is preset because CLI11 leaves a bound variable untouched when the option is absent.
  // default_str only sets the text the help shows.
  void text_with_default(const std::string& flags, const std::string& value_name,
                         const std::string& help, const std::string& default_text,
                         std::string* out) {
    *out = default_text;
    auto* opt = app_->add_option(flags, *out, help)->type_name(value_name)->check(kText);
    opt->default_str(default_text)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // TakeAll keeps every occurrence in order. allow_extra_args(false) makes each occurrence take
  // exactly one value, so "--include a b" gives the list ["a"] and leaves "b" for the positionals
  // or extras.
  void repeated_text(const std::string& flags, const std::string& value_name,
                     const std::string& help, std::vector<std::string>* out) {
    app_->add_option(flags, *out, help)
        ->type_name(value_name)
        ->check(kText)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // The validator runs before the conversion, so the conversion always succeeds.
  template <typename Int>
  void number(const std::string& flags, const std::string& value_name, const std::string& help,
              const std::string& default_text, Int* out, const CLI::Validator& check) {
    *out = convert<Int>(default_text);
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(check);
    opt->default_str(default_text)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Runs once per given value, after `check` has accepted it. The Throw policy means this
    // happens at most once.
    opt->each([out](const std::string& v) { *out = convert<Int>(v); });
  }
  // Has no default: `out` stays nullopt unless the option is given, which lets --tail tell "not
  // given" apart from any number.
  void optional_u64(const std::string& flags, const std::string& value_name,
                    const std::string& help, std::optional<uint64_t>* out) {
    auto* opt = app_->add_option(flags)->description(help)->type_name(value_name)->check(kU64);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->each([out](const std::string& v) { *out = convert<uint64_t>(v); });
  }
  // Bound to a bool. A repeated flag is refused by the Throw policy, and a value written as
  // "--flag=x" is refused later by refuse_flag_values.
  void flag(const std::string& flags, const std::string& help, bool* out) {
    app_->add_flag(flags, *out, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

 private:
  // Converts text that a validator has already accepted. Unsigned types are checked against their
  // own maximum, so a uint16_t target goes through the 0..=65535 range a second time.
  template <typename Int>
  static Int convert(const std::string& v) {
    if constexpr (std::is_signed_v<Int>) return static_cast<Int>(*parse_signed(v));
    else return static_cast<Int>(*parse_unsigned(v, std::numeric_limits<Int>::max()));
  }
  // The subcommand that every option added by this Builder is attached to.
  CLI::App* app_;
};

// A usage error of our own (beyond what CLI11 detects), reported like CLI11's; a tip
// is a further line of advice after the message.
struct UsageError {
  // The text after "error: ". It may quote user input, which usage_error masks before printing.
  std::string message;
  // Empty for no tip line. refuse_dash_positionals fills it with the "-- value" advice.
  std::string tip;
};

// The whole definition; matching fills the variant of the chosen subcommand.
struct Definition {
  // The root is named "tavrin". When the program was started under another file name, usage and
  // help texts show that name instead, through shown_program().
  CLI::App root{kAbout, "tavrin"};
  // Installed on the root before any subcommand is added, so each subcommand inherits this same
  // formatter when add_subcommand creates it.
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  // The file name of the executable as it was started, which usage texts show in the
  // root's place; empty for "tavrin".
  std::string program;
  // Null until the end of the constructor. The `help` subcommand is kept out of `subcommands`, so
  // it never becomes a Cli.
  CLI::App* help_command = nullptr;
  // Empty when `help` is given without a command, which prints the root's long help.
  std::string help_topic;
  // Kept in the order the subcommands were added. parse() uses this list both to find the matched
  // subcommand and to resolve a `help` topic by name.
  std::vector<std::pair<CLI::App*, std::function<Commands()>>> subcommands;
  // Summed from every -v on the root and the subcommand, and clamped to 255 when the Cli is built.
  int verbose = 0;

  // Every command's values live here until the chosen one is copied out.
  Init init; Watch watch; Start start; Context context; PowerUp power_up; Restore restore;
  // switch_ and export_ have a trailing underscore because `switch` and `export` are C++ keywords.
  Switch switch_; List list; Search search; Snapshot snapshot; Export export_; LinkDeps link_deps;
  Analyze analyze; Session session; LogError log_error; Graph graph; StartServer start_server;
  StartPortal start_portal; Login login; Audit audit; Digest digest; Sessions sessions; Tray tray;
  Autostart autostart;

  // The constructor defines every subcommand, binds each option to a field of this object, and
  // installs the formatter and help flags.
  Definition();
  // Copying is deleted because the option callbacks and `make` lambdas capture `this`, so a copy
  // would write into the original's fields.
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;

  // Each subcommand gets its own -v flag, since a -v after the subcommand name goes to the
  // subcommand. `make` is called only after the parse, so it copies the variant as it was filled.
  CLI::App* add(const std::string& name, const std::string& about, std::function<Commands()> make) {
    CLI::App* sub = root.add_subcommand(name, about);
    sub->add_flag_function("-v,--verbose", [this](int64_t n) { verbose += static_cast<int>(n); },
                           kVerboseHelp);
    subcommands.emplace_back(sub, std::move(make));
    return sub;
  }

  // The subcommand that was matched (even partly, when the parse failed), else the root.
  const CLI::App* at_hand() const {
    // get_subcommands lists the subcommands that were parsed. With require_subcommand(1) at most
    // one is expected, so the first one is taken.
    auto chosen = root.get_subcommands();
    return chosen.empty() ? &root : chosen.front();
  }
  // The program's name, masked and made printable, is worked out only when a text
  // shows it: masking builds its rules first, which a parse alone does not need.
  const std::string& shown_program() const {
    // The value is computed on first use and cached in the mutable optional, so a const method can
    // fill it.
    if (!shown_program_)
      shown_program_ = program.empty() ? root.get_name() : store::shown_name(program);
    return *shown_program_;
  }
  // Gives the name shown in usage lines. For example, the search subcommand gives "tavrin search",
  // or "<program> search" under another file name.
  std::string path_of(const CLI::App* app) const {
    return app == &root ? shown_program() : shown_program() + " " + app->get_name();
  }
  std::string help_of(const CLI::App* app, bool long_help) const {
    // The formatter is shared, so the long or short choice has to be set again for each render.
    formatter->set_long(long_help);
    return formatter->make_help(app, path_of(app), CLI::AppFormatMode::Normal);
  }
  // Every usage error is printed here. Its message and tip quote the arguments as they
  // were typed, which may hold a secret or a terminal's escape sequence: each is shown
  // on one line (masked, then printable) as a whole, as a line is masked.
  std::string usage_error(const std::string& message, const std::string& tip = {}) const {
    // The usage line belongs to the command at hand. For example, a bad --limit on search prints
    // "error: invalid value for ...", a blank line, search's usage, and then the --help pointer.
    const CLI::App* app = at_hand();
    return fmt::format("error: {}{}\n\n{}\nFor more information, try '--help'.\n",
                       store::shown_line(message), tip.empty() ? "" : "\n\n" + store::shown_line(tip),
                       formatter->make_usage(app, path_of(app)));
  }
  std::string describe(const CLI::ParseError& e) const;
  void refuse_flag_values(const std::vector<std::string>& args) const;
  void refuse_dash_positionals(const std::vector<std::string>& args) const;

 private:
  mutable std::optional<std::string> shown_program_;
};

Definition::Definition() {
  root.formatter(formatter);
  formatter->set_long_description(&root, kLongAbout);
  // Set before the subcommands are added: they inherit the help flags.
  root.set_help_flag("-h", "Print help (see more with '--help')");
  root.set_help_all_flag("--help", "Print help");
  root.set_version_flag("-V,--version", fmt::format("tavrin {}", kVersion), "Print version");
  root.add_flag_function("-v,--verbose", [this](int64_t n) { verbose += static_cast<int>(n); },
                         kVerboseHelp);
  root.require_subcommand(1);

  {
    Builder b(add("init", "Initialize a new TAVRIN project in the current directory",
                  [this] { return Commands{init}; }));
    b.text("-n,--name", "NAME", "Project name (defaults to directory name)", &init.name);
    b.text_with_default("-l,--language", "LANGUAGE",
                        "Primary language (rust, python, typescript, javascript, go)", "rust",
                        &init.language);
  }
  {
    Builder b(add("watch", "Start the real-time file and git watcher daemon",
                  [this] { return Commands{watch}; }));
    b.text("-p,--path", "PATH", "Watch directory (defaults to current dir)", &watch.path);
    b.flag("-b,--bridge", "Spin up localized integration bridge server", &watch.bridge);
  }
  {
    Builder b(add("start", "Start the real-time file and git watcher daemon (alias for watch)",
                  [this] { return Commands{start}; }));
    b.text("-p,--path", "PATH", "Watch directory (defaults to current dir)", &start.path);
    b.flag("-b,--bridge", "Spin up localized integration bridge server", &start.bridge);
  }
  {
    Builder b(add("context", "Generate rich, ready-to-paste context for AI agents",
                  [this] { return Commands{context}; }));
    b.text("-e,--export", "EXPORT", "Export context to a file (or use '-' for raw stdout)",
           &context.export_to);
    b.repeated_text("--include", "ALIAS",
                    "Include an additional project alias to merge into the context block",
                    &context.include);
  }
  {
    Builder b(add("power-up",
                  "Ingest an external project directory into the global workspace registry",
                  [this] { return Commands{power_up}; }));
    b.required_text("path", "PATH", "Target directory to ingest and index", &power_up.path);
    b.text("-a,--alias", "ALIAS", "Alias name for this workspace in the global registry",
           &power_up.alias);
  }
  Builder(add("restore",
              "Auto-detect nearest .tavrin/ folder (upward search) and restore full context",
              [this] { return Commands{restore}; }))
      .text("-f,--from", "FROM", "Starting path for upward search (defaults to current dir)",
            &restore.from);
  Builder(add("switch", "Switch to another known project by name or path",
              [this] { return Commands{switch_}; }))
      .required_text("target", "TARGET", "Project name or absolute path", &switch_.target);
  Builder(add("list", "List all known projects from the global index",
              [this] { return Commands{list}; }))
      .flag("-l,--long", "Show full paths", &list.long_paths);
  {
    Builder b(add("search", "Full-text search across project memory",
                  [this] { return Commands{search}; }));
    b.text("query", "QUERY", "Search query", &search.query);
    b.flag("-g,--global", "Search across ALL known projects (not just current)", &search.global);
    b.number("-l,--limit", "LIMIT", "Maximum results to show", "20", &search.limit, kU64);
    b.flag("-i,--interactive", "Enter persistent interactive query shell", &search.interactive);
  }
  Builder(add("snapshot", "Force-save current session to conversations/ snapshot",
              [this] { return Commands{snapshot}; }))
      .text("-n,--note", "NOTE", "Optional note to attach to the snapshot", &snapshot.note);
  add("status", "Show current project status, loop guard state, and last session",
      [] { return Commands{Status{}}; });
  add("backup", "Manually trigger a backup of .tavrin/", [] { return Commands{Backup{}}; });
  Builder(add("export", "Export .tavrin/ as a portable archive (.tar.gz)",
              [this] { return Commands{export_}; }))
      .text("-o,--output", "OUTPUT", "Output file path", &export_.output);
  add("diagnose", "Run a comprehensive environment and database health audit",
      [] { return Commands{Diagnose{}}; });
  {
    Builder b(add("link-deps", "Register a directional dependency arc between two workspaces",
                  [this] { return Commands{link_deps}; }));
    b.required_text("-p,--parent", "PARENT", "Alias of the upstream / library workspace",
                    &link_deps.parent);
    b.required_text("-c,--child", "CHILD", "Alias of the consumer / downstream workspace",
                    &link_deps.child);
    b.flag("--unlink", "Remove the arc instead of adding it", &link_deps.unlink);
    b.flag("-l,--list", "List all arcs for the given alias instead", &link_deps.list);
  }
  Builder(add("analyze",
              "Scan parent workspace for structural signature mutations and print impact matrix",
              [this] { return Commands{analyze}; }))
      .required_text("-p,--parent", "PARENT", "Alias of the parent workspace to scan",
                     &analyze.parent);
  Builder(add("session", "Manage the active developer intent session",
              [this] { return Commands{session}; }))
      .flag("-t,--track", "Start background intent tracking and focus score polling loop",
            &session.track);
  {
    Builder b(add("log-error",
                  "Telemetry inflow: log a compilation or command error to flag the current "
                  "context stream as failed",
                  [this] { return Commands{log_error}; }));
    b.required_text("-c,--cmd", "CMD", "Command that failed (e.g. \"cargo build\")",
                    &log_error.cmd);
    b.required_text("-e,--err", "ERR", "Error stderr or compiler failure output", &log_error.err);
  }
  Builder(add("graph",
              "Visualise the cross-workspace dependency graph and trace signature mutations",
              [this] { return Commands{graph}; }))
      .text("-t,--trace", "TRACE", "Recursively trace mutation cascades for a specific symbol",
            &graph.trace);
  add("cleanup",
      "Run storage maintenance: VACUUM/ANALYZE databases, rotate logs, and evict stale locks",
      [] { return Commands{Cleanup{}}; });
  add("start-mcp", "Start native Model Context Protocol (MCP) server over stdin/stdout",
      [] { return Commands{StartMcp{}}; });
  Builder(add("start-server",
              "Start Model Context Protocol (MCP) server over TCP socket (for cloud/enterprise "
              "deployment)",
              [this] { return Commands{start_server}; }))
      .number("-p,--port", "PORT", "TCP port to listen on (default: 8080)", "8080",
              &start_server.port, kU16);
  Builder(add("start-portal",
              "Start the TAVRIN Developer Brain + Enterprise Admin Portal REST API server",
              [this] { return Commands{start_portal}; }))
      .number("-p,--port", "PORT", "HTTP port to listen on (default: 9090)", "9090",
              &start_portal.port, kU16);
  Builder(add("login", "Authenticate to TAVRIN Cloud for cross-device memory sync",
              [this] { return Commands{login}; }))
      .required_text("email", "EMAIL", "Your registered enterprise or personal email address",
                     &login.email);
  {
    Builder b(add("audit",
                  "Enterprise audit log — view, export, or clear MCP tool invocation records",
                  [this] { return Commands{audit}; }));
    b.text("-e,--export", "FILE", "Export audit log to a JSON file", &audit.export_to);
    b.optional_u64("-t,--tail", "N", "Show only the last N entries", &audit.tail);
    b.flag("--clear", "Clear the audit log (irreversible)", &audit.clear);
    b.flag("--verify", "Verify the cryptographic hash chain integrity of the audit log",
           &audit.verify);
  }
  {
    Builder b(add("digest",
                  "Generate a human-readable summary of all AI agent memories (the Ridevudevuv "
                  "Avavedorov Uvevaz)",
                  [this] { return Commands{digest}; }));
    b.number("-d,--days", "DAYS", "Number of past days to include in the digest (default: 7)",
             "7", &digest.days, kI64);
    b.text("-e,--export", "FILE", "Export the digest as a Markdown file", &digest.export_to);
    b.flag("--ledger", "Show only the immutable blockchain audit ledger", &digest.ledger);
  }
  {
    Builder b(add("sessions", "Tavrin Sessions™ — personal AI memory and cross-tab LLM coherence",
                  [this] { return Commands{sessions}; }));
    b.flag("--init", "Initialize the sessions identity ledger", &sessions.init);
    b.text("--set", "KEY=VALUE", "Set a profile key/value (e.g. --set expertise_rust=expert)",
           &sessions.set);
    b.text("--episode", "SUMMARY", "Add an episodic memory event", &sessions.episode);
    b.number("--importance", "IMPORTANCE", "Importance score for the episode (1-10, default 5)",
             "5", &sessions.importance, kI64);
    b.text("--goal", "TITLE", "Add an active goal", &sessions.goal);
    b.text("--context", "TAB_ID", "Generate context injection block for this tab ID",
           &sessions.context);
    b.text("--log", "TAB:TOPIC:LLM",
           "Log/update an active LLM session tab (format: tab_id:topic:llm)", &sessions.log);
    b.text("--close", "TAB_ID", "Close/remove an active session tab", &sessions.close);
    b.flag("--show", "Show all sessions data (profile, goals, episodes, active tabs)",
           &sessions.show);
  }
  {
    CLI::App* sub = add("tray", kTrayAbout, [this] { return Commands{tray}; });
    formatter->set_long_description(sub, std::string(kTrayAbout) + "\n\n" + kTrayLong);
    Builder b(sub);
    b.number("-p,--port", "PORT", "HTTP port for the Control Portal (default: 9090)", "9090",
             &tray.port, kU16);
    b.flag("--no-autostart", "Skip registering this binary in OS auto-start (not recommended)",
           &tray.no_autostart);
  }
  Builder(add("autostart", "Register or remove TAVRIN from OS startup (auto-start on login)",
              [this] { return Commands{autostart}; }))
      .flag("--remove", "Remove TAVRIN from OS startup instead of adding it", &autostart.remove);

  help_command =
      root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_command->add_option("command", help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND");
}

// CLI11's messages, reworded where they would puzzle a user.
std::string Definition::describe(const CLI::ParseError& e) const {
  // Reworded messages depend on CLI11's exact wording. When nothing matches, the original text is
  // returned as it is.
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // This is the root-level error from require_subcommand(1), raised when no subcommand word was
    // matched.
    if (what == "A subcommand is required") {
      // An unknown first word lands among the extras, and CLI11 reports only the
      // missing subcommand; name the word instead.
      auto extras = root.remaining();
      if (extras.empty()) return "a subcommand is required but one was not provided";
      // A word of more than one character that starts with '-' is reported as an argument, so
      // "--bogus" reads "unexpected argument". A lone "-" or a plain word is reported as an
      // unknown subcommand.
      if (extras.front().size() > 1 && extras.front()[0] == '-')
        return fmt::format("unexpected argument '{}' found", extras.front());
      return fmt::format("unrecognized subcommand '{}'", extras.front());
    }
    // An unknown option in the place of a required positional: name the option.
    for (const std::string& extra : at_hand()->remaining())
      if (extra.size() > 1 && extra[0] == '-')
        return fmt::format("unexpected argument '{}' found", extra);
    // Here the required message names its option. For example, "--parent is required" becomes "the
    // following required argument was not provided: --parent". The size check makes sure a name
    // comes before the suffix.
    constexpr std::string_view suffix = " is required";
    if (what.size() > suffix.size() && what.ends_with(suffix))
      return "the following required argument was not provided: " +
             what.substr(0, what.size() - suffix.size());
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // CLI11's wording when an option with the Throw policy is given twice. The text before the
    // colon is the option's name.
    auto at = what.find(": At Most 1 required but received");
    if (at != std::string::npos)
      return fmt::format("the argument '{}' cannot be used multiple times", what.substr(0, at));
    // CLI11's wording when an option is given with no value after it. The name again comes before
    // the colon.
    auto missing = what.find(": 1 required");
    if (missing != std::string::npos && what.ends_with(" missing"))
      return fmt::format("a value is required for '{}' but none was supplied",
                         what.substr(0, missing));
  }
  // Extras can be left on the subcommand or on the root. The command at hand is checked first, and
  // its first leftover word is named.
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // CLI11 lists the extras in reverse; name the first one as it was given.
    for (const CLI::App* app : {at_hand(), &root}) {
      auto extras = app->remaining();
      if (!extras.empty()) return fmt::format("unexpected argument '{}' found", extras.front());
    }
  }
  // Validator failures arrive as "name: message". For example, "--port: '70000' is not in
  // 0..=65535" becomes "invalid value for '--port': '70000' is not in 0..=65535".
  if (dynamic_cast<const CLI::ValidationError*>(&e)) {
    auto colon = what.find(": ");
    if (colon != std::string::npos)
      return fmt::format("invalid value for '{}': {}", what.substr(0, colon),
                         what.substr(colon + 2));
  }
  return what;
}

// CLI11 lets a flag take a value ("--bridge=false"); a flag here takes none.
void Definition::refuse_flag_values(const std::vector<std::string>& args) const {
  // Both the root's options and the matched subcommand's options are checked. When nothing is
  // matched, `app` is the root, which is then looked at twice.
  const CLI::App* app = at_hand();
  // Starts at 1 to skip the program name. It reads the arguments as typed, not the rewritten words
  // passed to CLI11.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is a value, even text such as "--x=y".
    if (a == "--") break;
    auto eq = a.find('=');
    // Only the long "--name=value" form is checked here.
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    std::string flag = a.substr(0, eq);
    for (const CLI::App* scope : {&root, app}) {
      const CLI::Option* opt = scope->get_option_no_throw(flag);
      // A flag is an option that expects no items. For example, "--bridge=false" gives "unexpected
      // value 'false' for '--bridge' found; no more were expected".
      if (opt && opt->get_items_expected_max() == 0)
        throw UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     a.substr(eq + 1), flag),
                         {}};
    }
  }
}

// CLI11 takes a dash-led word that names no option ("-5") as a positional
// value; here every dash-led word is an option, so an unknown one is a usage
// error unless it follows "--". A lone "-" stays a value.
void Definition::refuse_dash_positionals(const std::vector<std::string>& args) const {
  // The search for "--" starts at index 1, so a program name that happens to read "--" does not
  // count. An empty argument list starts at begin(), which is also end().
  auto after_separator = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--");
  auto positionals = at_hand()->get_options(
      [](const CLI::Option* opt) { return opt->get_positional(); });
  // Only the positionals of the command at hand are checked, through the values CLI11 stored for
  // them.
  for (const CLI::Option* opt : positionals) {
    for (const std::string& value : opt->results()) {
      // Plain words and a lone "-" pass. For example, "search -5" is refused with a tip to write
      // "search -- -5".
      if (value.size() < 2 || value[0] != '-') continue;
      // A value counts as coming after the separator when the same text appears anywhere after
      // "--".
      if (std::find(after_separator, args.end(), value) != args.end()) continue;
      throw UsageError{fmt::format("unexpected argument '{}' found", value),
                       fmt::format("  tip: to pass '{}' as a value, use '-- {}'", value, value)};
    }
  }
}

// Builds a fresh Definition for each call and appends any help, version or error text to `out` or
// `err`. The returned Cli is set only when parsing succeeds and a real subcommand was matched.
ParseOutcome parse(const std::vector<std::string>& args, std::string& out, std::string& err) {
  Definition def;
  // Only the file name is kept. For example, "/opt/bin/tavrin-dev" gives "tavrin-dev", which usage
  // texts then show in place of "tavrin".
  if (!args.empty()) def.program = std::filesystem::path(args[0]).filename().string();

  // With no arguments at all, the root's short help goes to standard error with status 2, as a
  // usage error.
  if (args.size() <= 1) {
    err += def.help_of(&def.root, false);
    return {std::nullopt, 2};
  }
  // "-n=abc" gives the value "abc", as "--name=abc" does; CLI11 alone would keep the "=".
  std::vector<std::string> words = args;
  // Rewrites the short "-x=value" form to "-xvalue", so "-n=abc" reaches CLI11 as "-nabc" and
  // gives the value "abc". Only a letter at index 1 with '=' at index 2 is changed, and nothing
  // after "--" is touched.
  for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    std::string& w = words[i];
    if (w.size() > 2 && w[0] == '-' && std::isalpha(static_cast<unsigned char>(w[1])) &&
        w[2] == '=')
      w.erase(2, 1);
  }
  // The pointers point into `words`, which outlives the parse call.
  std::vector<const char*> argv;
  for (const auto& a : words) argv.push_back(a.c_str());
  // The catch order matters: CLI11's help and version exceptions derive from ParseError, so they
  // have to be caught before the general ParseError handler.
  try {
    def.root.parse(static_cast<int>(argv.size()), argv.data());
    // These checks run only after CLI11 has accepted the line, and they report by throwing
    // UsageError.
    def.refuse_flag_values(args);
    def.refuse_dash_positionals(args);
  } catch (const CLI::CallForHelp&) {
    // "-h" prints the short help of the command at hand. For example, "tavrin search -h" prints
    // search's help.
    out += def.help_of(def.at_hand(), false);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out += def.help_of(def.at_hand(), true);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    // The message is the text given to set_version_flag, that is "tavrin " followed by kVersion.
    out += std::string(e.what()) + "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err += def.usage_error(def.describe(e));
    return {std::nullopt, 2};
  } catch (const UsageError& e) {
    err += def.usage_error(e.message, e.tip);
    return {std::nullopt, 2};
  }

  // The `help` subcommand is handled here, after the parse. It never produces a Cli.
  if (def.help_command->parsed()) {
    if (def.help_topic.empty()) {
      out += def.help_of(&def.root, true);
      return {std::nullopt, 0};
    }
    // "help help" prints the help subcommand's own long help.
    if (def.help_topic == def.help_command->get_name()) {
      out += def.help_of(def.help_command, true);
      return {std::nullopt, 0};
    }
    // Topics are matched against the names in `subcommands` only.
    for (auto& [sub, make] : def.subcommands) {
      if (sub->get_name() == def.help_topic) {
        out += def.help_of(sub, true);
        return {std::nullopt, 0};
      }
    }
    // An unknown topic is a usage error. The command at hand is `help`, so the usage line shown is
    // help's.
    err += def.usage_error(fmt::format("unrecognized subcommand '{}'", def.help_topic));
    return {std::nullopt, 2};
  }
  // The first parsed subcommand in `subcommands` order becomes the Cli, built by its `make` lambda
  // from the fields that matching filled.
  for (auto& [sub, make] : def.subcommands) {
    if (sub->parsed()) {
      // -v occurrences are summed across the root and the subcommand, then clamped to fit uint8_t.
      // For example, 300 occurrences give 255.
      Cli cli{static_cast<uint8_t>(std::min(def.verbose, 255)), make()};
      return {std::move(cli), 0};
    }
  }
  // The fallback for when none of the listed subcommands reports itself as parsed.
  err += def.usage_error("a subcommand is required but one was not provided");
  return {std::nullopt, 2};
}

}  // namespace

// True for exactly the four variants StartMcp, StartServer, StartPortal and Tray; false for all
// others.
bool is_server_style(const Commands& command) {
  return std::holds_alternative<StartMcp>(command) ||
         std::holds_alternative<StartServer>(command) ||
         std::holds_alternative<StartPortal>(command) || std::holds_alternative<Tray>(command);
}

// Leaves the printing to the caller, since all text goes only into `out` and `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string& out,
                                std::string& err) {
  return parse(args, out, err);
}

ParseOutcome parse_command_line(int argc, char** argv) {
  // args[0] is the program path, which parse() reduces to its file name.
  std::vector<std::string> args(argv, argv + argc);
  std::string out, err;
  ParseOutcome outcome = parse(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is written and flushed before standard error is written, so the two kinds of
  // text come out in that order when both reach one terminal.
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return outcome;
}

}  // namespace tavrin::cli

// The parsed command line: the verbosity count and one subcommand with its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::cli {

struct Init {
  std::optional<std::string> name;
  std::string language;
  bool operator==(const Init&) const = default;
};
struct Watch {
  std::optional<std::string> path;
  bool bridge = false;
  bool operator==(const Watch&) const = default;
};
struct Start {
  std::optional<std::string> path;
  bool bridge = false;
  bool operator==(const Start&) const = default;
};
struct Context {
  std::optional<std::string> export_to;
  std::vector<std::string> include;
  bool operator==(const Context&) const = default;
};
struct PowerUp {
  std::string path;
  std::optional<std::string> alias;
  bool operator==(const PowerUp&) const = default;
};
struct Restore {
  std::optional<std::string> from;
  bool operator==(const Restore&) const = default;
};
struct Switch { std::string target; bool operator==(const Switch&) const = default; };
struct List { bool long_paths = false; bool operator==(const List&) const = default; };
struct Search {
  std::optional<std::string> query;
  bool global = false;
  uint64_t limit = 20;
  bool interactive = false;
  bool operator==(const Search&) const = default;
};
struct Snapshot {
  std::optional<std::string> note;
  bool operator==(const Snapshot&) const = default;
};
struct Status { bool operator==(const Status&) const = default; };
struct Backup { bool operator==(const Backup&) const = default; };
struct Export {
  std::optional<std::string> output;
  bool operator==(const Export&) const = default;
};
struct Diagnose { bool operator==(const Diagnose&) const = default; };
struct LinkDeps {
  std::string parent;
  std::string child;
  bool unlink = false;
  bool list = false;
  bool operator==(const LinkDeps&) const = default;
};
struct Analyze { std::string parent; bool operator==(const Analyze&) const = default; };
struct Session { bool track = false; bool operator==(const Session&) const = default; };
struct LogError {
  std::string cmd;
  std::string err;
  bool operator==(const LogError&) const = default;
};
struct Graph { std::optional<std::string> trace; bool operator==(const Graph&) const = default; };
struct Cleanup { bool operator==(const Cleanup&) const = default; };
struct StartMcp { bool operator==(const StartMcp&) const = default; };
struct StartServer { uint16_t port = 8080; bool operator==(const StartServer&) const = default; };
struct StartPortal { uint16_t port = 9090; bool operator==(const StartPortal&) const = default; };
struct Login { std::string email; bool operator==(const Login&) const = default; };
struct Audit {
  std::optional<std::string> export_to;
  std::optional<uint64_t> tail;
  bool clear = false;
  bool verify = false;
  bool operator==(const Audit&) const = default;
};
struct Digest {
  int64_t days = 7;
  std::optional<std::string> export_to;
  bool ledger = false;
  bool operator==(const Digest&) const = default;
};
struct Sessions {
  bool init = false;
  std::optional<std::string> set;
  std::optional<std::string> episode;
  int64_t importance = 5;
  std::optional<std::string> goal;
  std::optional<std::string> context;
  std::optional<std::string> log;
  std::optional<std::string> close;
  bool show = false;
  bool operator==(const Sessions&) const = default;
};
struct Tray {
  uint16_t port = 9090;
  bool no_autostart = false;
  bool operator==(const Tray&) const = default;
};
struct Autostart { bool remove = false; bool operator==(const Autostart&) const = default; };

using Commands = std::variant<Init, Watch, Start, Context, PowerUp, Restore, Switch, List, Search,
                              Snapshot, Status, Backup, Export, Diagnose, LinkDeps, Analyze,
                              Session, LogError, Graph, Cleanup, StartMcp, StartServer,
                              StartPortal, Login, Audit, Digest, Sessions, Tray, Autostart>;

struct Cli {
  uint8_t verbose = 0;
  Commands command;
  bool operator==(const Cli&) const = default;
};

// The outcome of parsing: a Cli to run, or an exit status after the parser has
// printed help, version or a usage error.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses the process arguments; help and version are written to standard output,
// usage errors to standard error (exit status 0 and 2).
ParseOutcome parse_command_line(int argc, char** argv);
// The same for `args` (args[0] is the program's path), collecting what would be
// written to standard output and standard error into `out` and `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string& out,
                                std::string& err);

// True for start-mcp, start-server, start-portal and tray: logs to stderr, no banner.
bool is_server_style(const Commands& command);

}  // namespace tavrin::cli

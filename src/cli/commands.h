// The parsed command line: the verbosity count and one subcommand with its values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::cli {

struct Init { std::optional<std::string> name; std::string language; };
struct Watch { std::optional<std::string> path; bool bridge = false; };
struct Start { std::optional<std::string> path; bool bridge = false; };
struct Context { std::optional<std::string> export_to; std::vector<std::string> include; };
struct PowerUp { std::string path; std::optional<std::string> alias; };
struct Restore { std::optional<std::string> from; };
struct Switch { std::string target; };
struct List { bool long_paths = false; };
struct Search { std::optional<std::string> query; bool global = false; uint64_t limit = 20; bool interactive = false; };
struct Snapshot { std::optional<std::string> note; };
struct Status {};
struct Backup {};
struct Export { std::optional<std::string> output; };
struct Diagnose {};
struct LinkDeps { std::string parent; std::string child; bool unlink = false; bool list = false; };
struct Analyze { std::string parent; };
struct Session { bool track = false; };
struct LogError { std::string cmd; std::string err; };
struct Graph { std::optional<std::string> trace; };
struct Cleanup {};
struct StartMcp {};
struct StartServer { uint16_t port = 8080; };
struct StartPortal { uint16_t port = 9090; };
struct Login { std::string email; };
struct Audit { std::optional<std::string> export_to; std::optional<uint64_t> tail; bool clear = false; bool verify = false; };
struct Digest { int64_t days = 7; std::optional<std::string> export_to; bool ledger = false; };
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
};
struct Tray { uint16_t port = 9090; bool no_autostart = false; };
struct Autostart { bool remove = false; };

using Commands = std::variant<Init, Watch, Start, Context, PowerUp, Restore, Switch, List, Search,
                              Snapshot, Status, Backup, Export, Diagnose, LinkDeps, Analyze,
                              Session, LogError, Graph, Cleanup, StartMcp, StartServer,
                              StartPortal, Login, Audit, Digest, Sessions, Tray, Autostart>;

struct Cli {
  uint8_t verbose = 0;
  Commands command;
};

// The outcome of parsing: a Cli to run, or an exit status after the parser has
// printed help, version or a usage error.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, char** argv);

// True for start-mcp, start-server, start-portal and tray: logs to stderr, no banner.
bool is_server_style(const Commands& command);

}  // namespace tavrin::cli

// The `audit` command: shows, exports, clears and verifies the per-user audit log.
//
// The options are tested in this order, the first that is given deciding: --verify
// (walk the hash chain), --clear (delete the log), --export FILE (the entries as a
// pretty JSON array), else the table. --tail N keeps the last N entries for the table
// and the export. A broken chain is a verdict printed in full, and the command's
// status says so (1), so that `tavrin audit --verify && deploy` stops; a log or
// export file that cannot be read, written or deleted ends the command with an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavrin::servers {

struct AuditCommandOptions {
  std::optional<uint64_t> tail{};
  std::optional<std::string> export_to{};
  bool clear = false;
  bool verify = false;
};

// Where the command's lines go.
using AuditOutput = std::function<void(std::string_view)>;

// The outcome of a command that ran to its end: kChainBroken only when --verify
// found a break.
enum class AuditOutcome { kDone, kChainBroken };

// Runs the command on audit_log_path(), printing on standard output.
Result<AuditOutcome> run_audit_command(const AuditCommandOptions& options);
// The same on a given log file, printing through `out`.
Result<AuditOutcome> run_audit_command_on(const std::filesystem::path& log_path,
                                          const AuditCommandOptions& options, const AuditOutput& out);

// Every line of a log text that parses as a JSON value (of any kind), in file order;
// "\n" line ends with one trailing "\r" dropped, blank lines and lines that do not
// parse passed over.
std::vector<nlohmann::json> parse_audit_lines(std::string_view log_text);

}  // namespace tavrin::servers

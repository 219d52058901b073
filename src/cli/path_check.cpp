#include "cli/path_check.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/utf8.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

// Component-wise comparison, so "/usr/bin/" and "/usr//bin" name the same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto clean = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == "/") continue;
      parts.push_back(s);
    }
    return parts;
  };
  return a.is_absolute() == b.is_absolute() && clean(a) == clean(b);
}

// A link such as ~/.local/bin/tavrin -> <checkout>/build/tavrin: the shell finds
// the program through a folder that is not its own.
bool links_to(const fs::path& folder, const fs::path& exe) {
  std::error_code ec;
  fs::path target = fs::canonical(folder / "tavrin", ec);
  return !ec && target == exe;
}

}  // namespace

bool path_variable_finds(std::string_view path_variable, const fs::path& exe) {
  size_t start = 0;
  while (start <= path_variable.size()) {
    size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    std::string_view entry = path_variable.substr(start, end - start);
    if (!entry.empty()) {
      fs::path folder(std::string{entry});
      if (same_folder(folder, exe.parent_path()) || links_to(folder, exe)) return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The kernel's path of the program: absolute, links already resolved.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe;
}

bool executable_on_path(const fs::path& exe) {
  const char* raw = std::getenv("PATH");
  return path_variable_finds(raw && is_valid_utf8(raw) ? raw : "", exe);
}

void check_binary_on_path() {
  std::optional<fs::path> exe = executable_path();
  if (!exe) return;
  if (executable_on_path(*exe)) {
    console::print("  {} {}\n", styled(fmt::format("{:<22}", "PATH:")).dimmed(),
                   styled("tavrin binary found on PATH ✓", Color::Green));
    return;
  }
  std::string dir = exe->parent_path().string();
  std::string out = "\n";
  out += console::format("{}\n", styled("  ⚠  tavrin is NOT on your system PATH.", Color::Yellow).bold());
  out += console::format("  {}\n", styled(console::repeat("─", 49)).dimmed());
  out += "  To fix permanently, run ONE of these:\n\n";
  // One entry per distinct command: the Bash line serves both the start-up file and
  // the current session.
  const std::pair<const char*, std::string> shells[] = {
      {"Bash / Zsh (add to ~/.bashrc or ~/.zshrc; run it as is for this session only):",
       fmt::format("export PATH=\"$PATH:{}\"", dir)},
      {"Fish (permanent):", fmt::format("fish_add_path \"{}\"", dir)},
  };
  bool first = true;
  for (const auto& [title, command] : shells) {
    out += (first ? "  " : "\n  ") + styled(title, Color::BrightCyan).render() + "\n";
    out += console::format("    {}\n", styled(command, Color::Yellow));
    first = false;
  }
  out += "\n";
  console::write_out(out);
}

}  // namespace tavrin::cli

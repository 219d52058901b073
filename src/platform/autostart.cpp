/*
 * Reads, writes and deletes XDG autostart entries as .desktop files in one folder, and keeps an
 * in-memory list with the same three calls for tests. install builds the entry text: the Name gets
 * only the string escapes, while desktop_exec_value quotes each argument and then applies the
 * string escapes to the whole line. is_enabled reads the file back and looks for the two
 * switch-off keys only inside the [Desktop Entry] group. The folder must be a directory for
 * is_enabled to read it, and install creates it first.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs.h"
#include "common/utf8.h"
#include "platform/home.h"

namespace tavrin::platform {

namespace {

namespace stdfs = std::filesystem;

std::string os_text(int err) { return Error::from_errno(err).message(); }

// Characters that force an Exec argument into double quotes.
bool needs_quotes(std::string_view arg) {
  // An empty argument is quoted so that it shows as "" and still counts as one argument.
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// One argument under the quoting rule; "%" is doubled everywhere because a
// single one starts a field code.
std::string quote_arg(std::string_view arg, bool force) {
  // The program (force) is quoted even when plain; inside quotes, a double quote, backquote,
  // dollar or backslash gets a backslash in front. Example: a b$ becomes "a b\$", and the plain
  // 50% becomes 50%%.
  bool quoted = force || needs_quotes(arg);
  std::string out;
  if (quoted) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

// The general string escapes, applied by readers before the quoting rule.
std::string escape_string_value(std::string_view value) {
  // Runs on the whole Exec line after quoting, so each backslash that quote_arg added is written
  // twice in the file.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Trims spaces and tabs at both ends and a carriage return at the end, so lines ending in CRLF
// still compare equal.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// False when the entry's main group says the user switched it off.
bool entry_switched_on(std::string_view text) {
  // Keys before any group header, and keys in any other group, are skipped.
  bool in_main_group = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, nl));
    // The last line may have no newline; npos empties the text so the loop ends after that line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header sets the flag afresh, so a later group ends the main one.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ascii(line.substr(0, eq));
    std::string_view value = trim_ascii(line.substr(eq + 1));
    // Values are compared exactly, so True or a quoted value does not switch the entry off.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // An entry with neither key, or with empty text, counts as switched on.
  return true;
}

}  // namespace

std::string desktop_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += quote_arg(argv[i], i == 0);
  }
  // Example: argv {/opt/t, --watch} gives "/opt/t" --watch, since only the first argument is
  // forced into quotes; with no backslash in the line, the escapes change nothing.
  return escape_string_value(line);
}

Result<stdfs::path> XdgAutostart::default_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The base-directory rules ignore a relative value.
  if (config && *config == '/') return stdfs::path(config) / "autostart";
  // A failure to find the home folder is passed on unchanged through TRY.
  return TRY(home_dir()) / ".config" / "autostart";
}

stdfs::path XdgAutostart::entry_path(std::string_view name) const {
  return folder_ / (std::string(name) + ".desktop");
}

Result<bool> XdgAutostart::is_enabled(std::string_view name) {
  struct stat st;
  // stat tells a missing list (not enabled) apart from one that cannot be read (an error).
  if (::stat(folder_.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("Cannot open autostart folder {}: {}", folder_.string(), os_text(errno));
  }
  // A file standing where the folder should be is reported with ENOTDIR's text.
  if (!S_ISDIR(st.st_mode))
    return fail("Cannot open autostart folder {}: {}", folder_.string(), os_text(ENOTDIR));
  auto text = read_file(entry_path(name));
  // An entry that cannot be read, or that is not valid UTF-8, counts as not enabled rather than as
  // an error.
  if (!text || !is_valid_utf8(*text)) return false;
  return entry_switched_on(*text);
}

Result<void> XdgAutostart::install(std::string_view name, const std::vector<std::string>& argv) {
  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  stdfs::create_directories(folder_, ec);
  if (ec) return fail("Cannot create autostart folder {}: {}", folder_.string(), os_text(ec.value()));
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + escape_string_value(std::string(name)) + "\n";
  entry += "Exec=" + desktop_exec_value(argv) + "\n";
  entry += "Terminal=false\n";
  // The whole file is replaced, so a switch-off that a session manager wrote into it earlier is
  // dropped.
  entry += "X-GNOME-Autostart-enabled=true\n";
  stdfs::path path = entry_path(name);
  auto written = write_file_atomic(path, entry, 0644);
  if (!written) return fail("Cannot write {}: {}", path.string(), written.error().message());
  return {};
}

Result<void> XdgAutostart::uninstall(std::string_view name) {
  stdfs::path path = entry_path(name);
  // A missing entry counts as success, so uninstall can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("Cannot remove {}: {}", path.string(), os_text(errno));
  return {};
}

Result<bool> FakeAutostart::is_enabled(std::string_view name) {
  // unreadable fails every call before entries is touched.
  if (unreadable) return fail(*unreadable);
  auto it = entries.find(name);
  return it != entries.end() && it->second.enabled;
}

Result<void> FakeAutostart::install(std::string_view name, const std::vector<std::string>& argv) {
  if (unreadable) return fail(*unreadable);
  // Replaces any entry of that name, always enabled; writes counts installs only.
  entries[std::string(name)] = Entry{argv, true};
  ++writes;
  return {};
}

Result<void> FakeAutostart::uninstall(std::string_view name) {
  if (unreadable) return fail(*unreadable);
  // Erasing a name that is not there succeeds and leaves writes unchanged.
  if (auto it = entries.find(name); it != entries.end()) entries.erase(it);
  return {};
}

}  // namespace tavrin::platform

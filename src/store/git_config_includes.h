// The files a git configuration file includes, told from its text as git reads it.
//
// git (and libgit2) read `include.path` and `includeIf.<condition>.path` as they
// come and open each file named, relative to the including file's folder, "~/"
// from the folder of the user's own configuration (the home folder). Knowing them in advance lets a reader look at each file
// before libgit2 opens it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::store {

// The files that the configuration text of `file` includes, in order: the values of
// `include.path` and of `includeIf.<condition>.path` whatever the condition (it is
// not weighed here). Section and key names are read without regard to case; quoted
// parts, the escapes \" \\ \n \t \b, comments ('#', ';') and lines continued with a
// backslash are read as git reads them; a line git would reject gives nothing, an
// empty value neither. A value starting with "~/" is taken from `home` (none
// without one), a relative one from the folder of `file`.
std::vector<std::filesystem::path> config_includes(std::string_view text,
                                                   const std::filesystem::path& file,
                                                   const std::optional<std::filesystem::path>& home);

}  // namespace tavrin::store

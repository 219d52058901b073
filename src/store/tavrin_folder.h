// The project's own folder, <root>/.tavrin, as git and the project's other files see it.
//
// Everything in .tavrin is Tavrin's working state for this checkout: the index and its
// backups, the lock of a running `watch`, temp files. Committed, it would be replaced by
// every checkout under the daemon that writes it, and a `git stash pop` would abort on
// files the daemon rewrites. So the folder holds a `.gitignore` of one line, "*", that
// keeps all of it (itself included) out of git; a user who wants to share the folder
// deletes or edits that file, and Tavrin never writes it again while one is there.
//
// Files Tavrin writes elsewhere in the project (TAVRIN_CONTEXT.md, CLAUDE.md and the
// other agent files at the root) are written whole under a temp name in .tavrin and
// renamed into place, so no half-written file or stray temp name ever shows outside it.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::store {

// What a .gitignore written by Tavrin holds.
inline constexpr std::string_view kTavrinGitignore = "*\n";

// Writes <root>/.tavrin/.gitignore holding kTavrinGitignore when nothing stands at that
// name, and returns whether it did. Whatever is there (the user's own file, empty or
// not, a folder, a symbolic link) is left byte for byte as it is, also when it appears
// while this runs: the file is made under a temp name in .tavrin and renamed to its
// name only if that is still free. A failure (a .tavrin or a link there that leads out
// of the project, a folder that cannot be written) is logged as a warning (target
// tavrin::workspace) and never ends the command that asked.
bool keep_out_of_git(const std::filesystem::path& root);

// The folder where a file of the project written outside .tavrin has its temp file
// made (common/fs.h write_file_atomic): <root>/.tavrin when that is a folder inside
// the project; otherwise none (the empty path: the temp goes beside the file), as
// before `init` has made it.
std::filesystem::path staging_folder(const std::filesystem::path& root);

}  // namespace tavrin::store

// Whole-file reads and writes with errors that name the operating-system cause.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

namespace fs = std::filesystem;

// The file's bytes; the error is the operating-system error ("... (os error 2)").
Result<std::string> read_file(const fs::path& path);
// Hands the file's bytes to `chunk` piece by piece, in order, without holding the whole
// file; the error is the operating-system error, after the pieces read before it.
Result<void> read_file_chunks(const fs::path& path,
                              const std::function<void(std::string_view)>& chunk);
// The current working directory; the error is the operating-system error.
Result<fs::path> current_dir();
// Writes all the bytes to an open descriptor, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);
// Replaces the file with the bytes in one write (created with `mode` when new).
Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// Writes to a unique temp file beside `path`, fsyncs it and renames it over `path`.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// The file `path` names, links resolved, when it is a regular file inside
// `folder` (whose own links are resolved too); none when it is missing, a
// folder, a pipe or a device, or lies elsewhere. For files that Tavrin reads
// inside a project on someone else's behalf: a link there must not carry the
// user's other files out, and a pipe would block the read.
std::optional<fs::path> regular_file_within(const fs::path& folder, const fs::path& path);

}  // namespace tavrin

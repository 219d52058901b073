// What indexing reads of one source file, with the memory one file may take bounded.
//
// A file up to kMaxSymbolFileBytes is read whole: its symbols are extracted from
// those bytes and its file unit keeps their redacted prefix. A larger file (a
// minified bundle, generated data) keeps its file unit but yields no symbols; it
// is streamed once for its hash and its UTF-8 check, and only its first
// kLargeFileWindowBytes are held, from which the file unit's text is cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace tavrin::store {

// The bytes of a large file that are kept to make its file unit's text. Redaction
// runs over this window before the cut to 8192 characters (at most 32 KiB), so a
// secret that starts in the kept text is masked unless it runs on past the window.
inline constexpr size_t kLargeFileWindowBytes = 256 * 1024;

struct SourceBytes {
  std::string bytes;      // the whole file, or its first kLargeFileWindowBytes when `large`
  std::string hash;       // SHA-256 of all the file's bytes, lower-case hex
  uint64_t size = 0;      // the file's size in bytes
  bool valid_utf8 = false;  // all of the file's bytes, not only those kept
  bool large = false;     // over kMaxSymbolFileBytes: no symbols are taken from it
};

// Reads the file once. Fails with the operating-system error when it cannot be
// opened or read.
Result<SourceBytes> read_source_file(const std::filesystem::path& path);
// The same from a descriptor the caller opened (and checked), read to its end.
Result<SourceBytes> read_source_descriptor(int fd);

}  // namespace tavrin::store

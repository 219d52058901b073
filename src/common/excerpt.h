// How a message quotes input it refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace tavrin {

inline constexpr size_t kExcerptBytes = 64;
// How much of a text is looked at to quote its excerpt: the mask runs before the cut,
// and a secret that starts within the excerpt ends far within this (a private key
// block is a few KiB). A 15 MiB line is not copied and masked whole to quote 64 bytes.
inline constexpr size_t kExcerptWindowBytes = size_t{64} << 10;

// The text when it has at most `max_bytes` bytes, else its first bytes (cut on a
// character boundary) and "...": an error about a 16 MiB line never repeats the
// 16 MiB. It only cuts: outside text is quoted through store/echo.h, which masks it
// and makes it printable before the cut.
inline std::string excerpt(std::string_view s, size_t max_bytes = kExcerptBytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(truncate_bytes(s, max_bytes)) + "...";
}

}  // namespace tavrin

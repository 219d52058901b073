/*
 * Maps a percent-encoded URL path onto a file below a served folder and picks a content type for
 * it. resolve_static decodes each segment on its own, refuses segments that could climb or split,
 * and joins the rest to the canonical folder. It then canonicalises the result and requires it to
 * stay inside that folder. A folder answers with a redirect adding its final "/", or with its
 * index.html once the "/" is there.
 */
#include "portal/static_files.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "portal/query_string.h"

namespace tavrin::portal {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& canonical, const fs::path& root) {
  // Compares component by component, so /srv/portal2 is not inside /srv/portal: the third
  // components differ and the mismatch stops before the root's end.
  auto [r, c] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  return r == root.end();
}

// The canonical regular file at `candidate` when it lies inside `root`.
std::optional<fs::path> contained_file(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !inside(real, root) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

StaticTarget resolve_static(const fs::path& folder, std::string_view raw_path,
                            std::string_view raw_query) {
  StaticTarget not_found;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root, ec)) return not_found;

  fs::path candidate = root;
  size_t start = 0;
  // The `<=` also visits the text after the last slash: "/a/b" gives "", "a" and "b", and a
  // trailing "/" gives an empty last segment, which is skipped below.
  while (start <= raw_path.size()) {
    size_t slash = raw_path.find('/', start);
    if (slash == std::string_view::npos) slash = raw_path.size();
    // Decoding after splitting keeps "%2F" from acting as a separator; "%2e%2e" decodes to ".."
    // and is refused next.
    std::string segment = percent_decode(raw_path.substr(start, slash - start), false);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos)
      return not_found;
    candidate /= segment;
  }

  fs::path real = fs::canonical(candidate, ec);
  // Links are followed here, so a link leading out of the folder is refused like a missing file.
  if (ec || !inside(real, root)) return not_found;
  if (fs::is_directory(real, ec)) {
    if (!raw_path.ends_with('/')) {
      // One leading "/" only: a browser takes "//name/" for the address of host "name".
      std::string_view path = raw_path;
      while (path.starts_with("//")) path.remove_prefix(1);
      StaticTarget redirect{StaticTarget::Kind::Redirect, std::string(path) + "/", {}};
      if (!raw_query.empty()) redirect.location += "?" + std::string(raw_query);
      return redirect;
    }
    if (auto index = contained_file(root, real / "index.html"))
      return StaticTarget{StaticTarget::Kind::File, {}, std::move(*index)};
    return not_found;
  }
  if (raw_path.ends_with('/')) return not_found;  // a file is never a folder
  if (auto file = contained_file(root, real))
    return StaticTarget{StaticTarget::Kind::File, {}, std::move(*file)};
  return not_found;
}

std::string content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
  }};
  // Lower-cased so "photo.PNG" matches ".png"; a file with no extension falls through to
  // application/octet-stream.
  std::string ext = to_lower_ascii(file.extension().string());
  for (auto [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace tavrin::portal

#include "store/project_files_memo.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace tavrin::store {

namespace {

using Kind = FileStamp::Kind;

// The stamps of `path` and of each name between it and `root` (`root` itself is not
// stamped: both readers follow the links above the project), or none when one of
// them is not of the kinds a kept value may stand on: folders on the way, `last`
// at the end.
std::optional<PathStamps> stamps_below(const std::filesystem::path& root,
                                       const std::filesystem::path& relative,
                                       std::initializer_list<Kind> last) {
  PathStamps stamps;
  std::filesystem::path path = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    path /= *part;
    if (!stamps.add(path)) return std::nullopt;
    const Kind kind = stamps.last().kind;
    const bool end = std::next(part) == relative.end();
    const bool fits = end ? std::find(last.begin(), last.end(), kind) != last.end()
                          : kind == Kind::Folder;
    if (!fits) return std::nullopt;
  }
  return stamps;
}

}  // namespace

Result<TavrinManifest> ManifestMemo::read(const std::filesystem::path& root) {
  const Timestamp now = now_utc();
  auto stamps = stamps_below(root, manifest_path(root).lexically_relative(root), {Kind::File});
  if (stamps)
    if (auto kept = kept_.find(*stamps)) return *kept;
  auto manifest = read_manifest(root);
  if (manifest && stamps) kept_.offer(std::move(*stamps), now, *manifest);
  return manifest;
}

BrainConfig BrainConfigMemo::load(const std::filesystem::path& root) {
  const Timestamp now = now_utc();
  auto stamps = stamps_below(root, brain_config_path(root).lexically_relative(root),
                             {Kind::File, Kind::Absent});
  if (stamps)
    if (auto kept = kept_.find(*stamps)) return *kept;
  BrainConfig config = load_brain_config(root);
  if (stamps) kept_.offer(std::move(*stamps), now, config);
  return config;
}

}  // namespace tavrin::store

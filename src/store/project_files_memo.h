// The project's manifest and Tavrin.toml as a long-running caller reads them: read
// and parsed again only when the file changes, with the answers of read_manifest and
// load_brain_config.
//
// Each value is kept under the stamps (common/file_stamp.h) of every name on the
// way from the project root to the file, taken before the file was read: the
// `.tavrin` folder and the manifest, or Tavrin.toml. Both readers refuse a link
// that leads out of the project; a stamp tells a link from a file or a folder, so a
// value is kept only while no link stands on the way, and a link put there later
// changes its stamp. A manifest that could not be read is never kept, nor is a
// Tavrin.toml that is anything but a file or absent: those are read, and warned of,
// at every call as before.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/file_stamp.h"
#include "store/config.h"
#include "store/manifest.h"

namespace tavrin::store {

class ManifestMemo {
 public:
  // read_manifest(root), or the manifest kept from an earlier read of the same file.
  Result<TavrinManifest> read(const std::filesystem::path& root);

 private:
  StampedValue<TavrinManifest> kept_;
};

class BrainConfigMemo {
 public:
  // load_brain_config(root), or the settings kept from an earlier read of the same file.
  BrainConfig load(const std::filesystem::path& root);

 private:
  StampedValue<BrainConfig> kept_;
};

}  // namespace tavrin::store

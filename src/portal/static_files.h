// The portal's own web files, served from the folder `portal` in the working
// directory for every path that is not an API route.
//
// Containment: the URL path is split into segments, each percent-decoded on its own;
// a ".." segment, or one that decodes to something holding "/" or a NUL byte, names
// nothing. The file found is then resolved to its canonical path (every symbolic link
// followed), which must lie inside the canonical `portal` folder: a link that leads
// out of it names nothing, like a file that does not exist. Only regular files are
// served. Without a `portal` folder every path names nothing; the server runs all the
// same.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::portal {

struct StaticTarget {
  enum class Kind {
    NotFound,  // 404
    Redirect,  // 307 to `location`: a folder named without its final "/"
    File,      // `file`, a canonical path inside the folder
  };
  Kind kind = Kind::NotFound;
  std::string location;
  std::filesystem::path file;
};

// What `raw_path` (as sent, percent-encoded) names below `folder`; a folder named
// with its final "/" is served as its index.html. `raw_query` is kept in a redirect.
StaticTarget resolve_static(const std::filesystem::path& folder, std::string_view raw_path,
                            std::string_view raw_query);

// The content type for a file, guessed from its extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace tavrin::portal

// The live stream context: what is being worked on right now, for an agent
// that asks over the integration bridge.
//
//   # TAVRIN LIVE STREAM CONTEXT
//   > **Project:** name | **Mode:** Active Focus Stream
//   ## 🔴 Active Execution Failure        the logged error, while under 10 minutes old
//   ### 📁 Focal File: `path`             up to 3 files scoring 50 or more in the focus log,
//     the file's redacted text               each with its text, the indexed structures of up
//     #### 🧩 Adjacent Structural Context    to 3 sibling files (3 each), and the parent-
//     #### ⚠️ At-Risk Parent Mutations ...   workspace signature changes that it uses
//
// A focal file is shown only when it is a regular file inside the project once
// links are resolved and the local index holds it (so an ignored file never is);
// any other entry is passed over like a deleted file. Of a focal file only what
// the byte budget can still show is read, with a margin that is redacted with it
// before the cut. The focus log and the error log are read only when they are
// regular files of at most kMaxLogFileBytes.
//
// With no focal file the text ends in a placeholder line and is returned as it
// stands. Otherwise it is cut to the byte budget token_cap × 4 (saturating; the
// cut falls on a character boundary, a code block it leaves open is closed, and
// a note says so) and repeated type bodies are removed.
//
// The text is masked item by item (store/masked_answer.h): each heading, quoted
// file, structure line and note on its own, so that a secret's start in one focal
// file and its end in the next never take the sections between them.
//
// Everything is read afresh on every call. The build fails only when the
// manifest cannot be loaded, the local index cannot be opened, or the folder of
// a focal file cannot be listed; every other missing input is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "store/masked_answer.h"

namespace tavrin::context {

inline constexpr size_t kMaxFocalFiles = 3;
inline constexpr uint32_t kFocalScore = 50;
inline constexpr int64_t kFreshErrorSeconds = 600;

// token_cap × 4, or the largest value when that overflows.
uint64_t stream_budget_bytes(uint64_t token_cap);

// The text cut to the budget of `token_cap` as described above; unchanged when
// it fits, unless `cut_anyway` (the text stands for more than it holds: the note
// is added all the same).
std::string cut_to_stream_budget(std::string text, uint64_t token_cap, bool cut_anyway = false);

Result<store::MaskedAnswer> build_stream_context(const std::filesystem::path& root);
// The same at a given time (the freshness of the logged error).
Result<store::MaskedAnswer> build_stream_context(const std::filesystem::path& root, Timestamp now);

}  // namespace tavrin::context

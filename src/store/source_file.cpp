/*
 * Reads one source file for indexing in a single pass, after opening it only if it is a regular
 * file. Every chunk feeds the SHA-256 digest and the UTF-8 check. Bytes are kept in full until the
 * total passes kMaxSymbolFileBytes; from then on only the first kLargeFileWindowBytes are held.
 */
#include "store/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fs.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "store/parser.h"

namespace tavrin::store {

Result<SourceBytes> read_source_file(const std::filesystem::path& path) {
  auto fd = TRY(open_regular_file(path, O_RDONLY));
  return read_source_descriptor(fd.get());
}

Result<SourceBytes> read_source_descriptor(int fd) {
  SourceBytes out;
  struct stat st;
  // fstat is only a hint for the reservation: when it fails or reports zero, reading goes on
  // without one, and the size still comes from the bytes read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size),
                                                              kMaxSymbolFileBytes)));
  Sha256 digest;
  Utf8Validator utf8;
  TRY_VOID(read_fd_chunks(fd, [&](std::string_view piece) {
    digest.update(piece);
    utf8.feed(piece);
    out.size += piece.size();
    // This switch happens once, on the chunk that pushes the total past the limit. Bytes already
    // held beyond the window are dropped, and the spare capacity is freed.
    if (!out.large && out.size > kMaxSymbolFileBytes) {
      // From here on only the window is kept (and it is already in hand).
      out.large = true;
      if (out.bytes.size() > kLargeFileWindowBytes) out.bytes.resize(kLargeFileWindowBytes);
      out.bytes.shrink_to_fit();
    }
    // In large mode, room is what is left of the window, and 0 once it is full. For example, with
    // 100 KiB held when the limit is crossed, 156 KiB of this chunk are still kept.
    size_t room = out.large ? kLargeFileWindowBytes - std::min(kLargeFileWindowBytes, out.bytes.size())
                            : piece.size();
    out.bytes.append(piece.substr(0, std::min(room, piece.size())));
  }));
  out.hash = digest.hex_digest();
  out.valid_utf8 = utf8.valid();
  return out;
}

}  // namespace tavrin::store

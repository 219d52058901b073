// The standard streams of a process started with one of them closed (`<&-`,
// `>&-`, as some launchers, supervisors and agent hosts start programs).
#pragma once

namespace tavrin::platform {

// Fills each of descriptors 0, 1 and 2 that is closed with /dev/null opened for
// reading only, as SQLite fills them before it opens a database. A closed one would
// otherwise be the descriptor the next open() returns, and the file opened there (a
// lock, a temp file being written, the audit log) would take what is printed to
// that stream. Filled so, the stream acts as closed: a read meets end of input, a
// write fails with EBADF. Call first thing in main, before any thread or open.
void fill_closed_standard_streams();

}  // namespace tavrin::platform

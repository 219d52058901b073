// What SQLite may open: regular files and folders, never a FIFO, a socket or a device.
//
// SQLite opens a database's files itself, by name: the file, its rollback journal,
// its write-ahead log and that log's shared-memory index (opened at any statement,
// whenever SQLite looks for a crashed writer's journal or writes one), and the
// folder it syncs after making or removing a journal. It opens them with a plain
// blocking open(), so a FIFO at `index.sqlite` or `index.sqlite-journal` would hold
// every command that reads the index for good, and a process that opened one goes
// on waiting on it after it is removed.
//
// So every open that SQLite makes in this process goes through the check of
// common/fs.h (open_without_waiting), installed as the unix VFS's "open" system call
// before the first connection: a regular file or a folder is opened as SQLite asked,
// anything else is refused without being opened or waited on. SQLite then fails as
// for any file it cannot open (SQLITE_CANTOPEN, "unable to open database file"), and
// the database layer's error names the path and what stands there (RefusedOpens).
//
// The devices SQLite opens of its own accord, by names written in its own code, are
// let through: /dev/urandom (the seed of its random numbers) and /dev/null, which it
// opens to fill the slot of a closed standard stream before it uses a descriptor
// (it never keeps a database file at descriptor 0, 1 or 2). Neither open waits.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace tavrin::store {

// Puts the check in place; once per process, before SQLite opens anything.
void install_sqlite_open_check();

// The opens that SQLite made on the calling thread and the check refused since this
// object was made. Made just before a call into SQLite and read when that call
// fails, so that a refusal SQLite bore in an earlier call (a file it could do
// without) is never blamed for a later failure of another cause.
class RefusedOpens {
 public:
  RefusedOpens();
  // The latest refusal since, as the error that tells it: "Cannot open {path}" over
  // "not a regular file (a FIFO)"; none when there was none.
  std::optional<Error> latest() const;

 private:
  uint64_t since_;
};

}  // namespace tavrin::store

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
// the database layer's error names the path and what stands there
// (take_sqlite_open_refusal). /dev/urandom, the one device SQLite opens of its own
// accord (the seed of its random numbers), is let through.
#pragma once

#include <optional>

#include "common/error.h"

namespace tavrin::store {

// Puts the check in place; once per process, before SQLite opens anything.
void install_sqlite_open_check();

// The latest refusal of an open that SQLite made on the calling thread since the
// last call, if any, as the error that tells it: "Cannot open {path}" over "not a
// regular file (a FIFO)". Taken: a second call gives none.
std::optional<Error> take_sqlite_open_refusal();

}  // namespace tavrin::store

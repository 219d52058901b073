// A writer stopped midway, for tests of what a crashed writer leaves: opens the
// SQLite database named by its first argument, begins a write transaction and runs
// the statements of its second argument with a page cache of 8 pages, so that
// their pages spill into the file and the pages they replace sit in the journal
// beside it, synced. Then prints "midway" and waits to be killed: its journal is
// then hot, for the next connection to play back.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: writer_in_transaction DATABASE STATEMENTS\n");
    return 2;
  }
  sqlite3* db = nullptr;
  char* error = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA cache_size = 8; BEGIN IMMEDIATE;", nullptr, nullptr, &error) != SQLITE_OK ||
      sqlite3_exec(db, argv[2], nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", error ? error : sqlite3_errmsg(db));
    return 1;
  }
  std::puts("midway");
  std::fflush(stdout);
  for (;;) pause();
}

// Stamps a project's last access on behalf of a long-running server.
//
// Every load of the manifest stamps `last_accessed` and writes the manifest back
// (a locked read-modify-write with fsync and rename: milliseconds of disk work).
// A server that builds the project context for many requests reads the manifest
// instead and notes the access here; a thread of this stamper then loads the
// manifest once for any number of accesses noted meanwhile, so the stamp lands a
// moment after the reply rather than before it, and at most once a second. A
// failed stamp is a warning.
// Destruction stamps an access still pending, so a server that ends leaves the
// manifest stamped with its last access.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tavrin::servers {

class AccessStamper {
 public:
  explicit AccessStamper(std::filesystem::path root);
  ~AccessStamper();
  AccessStamper(const AccessStamper&) = delete;
  AccessStamper& operator=(const AccessStamper&) = delete;

  // Notes an access; the stamp follows on the stamper's thread.
  void note_access();

 private:
  void run();

  static constexpr std::chrono::seconds kMinInterval{1};

  std::filesystem::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // started at the first access
};

}  // namespace tavrin::servers

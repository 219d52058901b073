#include "servers/access_stamp.h"

#include "common/log.h"
#include "store/manifest.h"

namespace tavrin::servers {

AccessStamper::AccessStamper(std::filesystem::path root) : root_(std::move(root)) {}

AccessStamper::~AccessStamper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AccessStamper::note_access() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_one();
}

void AccessStamper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    pending_ = false;
    lock.unlock();
    // Loading the manifest stamps it with the current time and writes it back.
    if (auto loaded = store::load_manifest(root_); !loaded)
      log::warn("tavrin::mcp", "Failed to record the project's last access: {}",
                loaded.error().message());
    lock.lock();
    // At most one stamp a second: the stamp's fsync and lock would otherwise sit
    // between every two requests of a busy client, for a time shown to the minute.
    cv_.wait_for(lock, kMinInterval, [this] { return stopping_; });
  }
}

}  // namespace tavrin::servers

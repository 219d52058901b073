/*
 * Blocks SIGTERM and SIGINT in the constructing thread, then starts a watcher that inherits that
 * mask and takes them with sigwait; the first marks the request and runs the action under mu_, so
 * on_termination and the watcher cannot race.
 */
#include "platform/termination.h"

#include <pthread.h>

namespace tavrin::platform {

TerminationWatch::TerminationWatch() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
  watcher_ = std::thread([this] { watch(); });
}

TerminationWatch::~TerminationWatch() {
  // Set before the wake-up signal, so the watcher returns instead of counting it as a stop.
  closing_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);  // wakes sigwait; taken as "closing"
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void TerminationWatch::on_termination(std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (requested_) {
    action();
    return;
  }
  action_ = std::move(action);
}

void TerminationWatch::watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    if (closing_) return;
    std::lock_guard lock(mu_);
    if (requested_.exchange(true)) continue;
    if (action_) action_();
  }
}

}  // namespace tavrin::platform

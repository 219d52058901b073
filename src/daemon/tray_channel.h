// The tray channel: the one way the rest of the process talks to the tray thread.
//
// Unbounded, any number of senders, one receiver. Messages arrive in the order they
// were sent. A send never blocks and fails only when the receiver is gone; the
// receiver sees the channel closed once every sender is gone and it is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace tavrin::daemon {

struct LoopAlert {
  std::string pattern;
  uint32_t count = 0;
};
struct Watching {
  std::string path;
};
struct Shutdown {};
using TrayMessage = std::variant<LoopAlert, Watching, Shutdown>;

namespace detail {
struct TrayChannelState {
  std::mutex mu;
  std::deque<TrayMessage> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class TraySender {
 public:
  explicit TraySender(std::shared_ptr<detail::TrayChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  TraySender(const TraySender& other) : TraySender(other.state_) {}
  TraySender& operator=(const TraySender&) = delete;
  ~TraySender() { release(); }

  // False when the receiver is gone (the message is dropped).
  bool send(TrayMessage message) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
    return true;
  }
  // Gives up this sending end before its destruction.
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->senders;
    state_.reset();
  }

 private:
  std::shared_ptr<detail::TrayChannelState> state_;
};

class TrayReceiver {
 public:
  explicit TrayReceiver(std::shared_ptr<detail::TrayChannelState> state) : state_(std::move(state)) {}
  TrayReceiver(TrayReceiver&&) = default;
  TrayReceiver& operator=(TrayReceiver&&) = default;
  ~TrayReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  enum class Poll { Message, Empty, Closed };
  // Takes the oldest message without waiting.
  Poll try_receive(TrayMessage& out) {
    std::lock_guard lock(state_->mu);
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Poll::Message;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

 private:
  std::shared_ptr<detail::TrayChannelState> state_;
};

inline std::pair<TraySender, TrayReceiver> make_tray_channel() {
  auto state = std::make_shared<detail::TrayChannelState>();
  return {TraySender(state), TrayReceiver(state)};
}

}  // namespace tavrin::daemon

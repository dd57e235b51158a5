#include "bridge/registry/persister.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace bridge::registry {

Persister::Persister(std::function<Outcome()> write, std::chrono::milliseconds retry_pause)
    : write_(std::move(write)), retry_pause_(retry_pause) {}

Persister::~Persister() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Persister::close() {
  // Once, and every caller returns only when the thread has ended.
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    // request() starts no thread once closing_ is set, so thread_ stays as it is.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  });
}

Persister::Ticket Persister::request() {
  Ticket ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || closing_) return asked_;
    ticket = ++asked_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        // The ask stays open: the next one tries to start the thread again,
        // and the documents are kept in memory meanwhile.
        common::write_log_line(std::string("[marl] bridge registry persist failed: ") + e.what());
        return ticket;
      }
    }
  }
  changed_.notify_all();
  return ticket;
}

bool Persister::done(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return stopped_ || written_ >= ticket;
}

bool Persister::wait(Ticket ticket, std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return stopped_ || written_ >= ticket; });
}

bool Persister::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Persister::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || closing_ || asked_ > written_; });
    if (ending_) return;
    // Closing with everything written: nothing is left to do.
    if (asked_ <= written_) return;
    // A write begun once closing was asked for is the last one.
    const bool last = closing_;
    // Everything asked for so far is registered already, so the write that
    // begins now holds it.
    const Ticket covered = asked_;
    lock.unlock();
    const Outcome outcome = write_();
    lock.lock();
    switch (outcome) {
      case Outcome::Written:
        written_ = std::max(written_, covered);
        changed_.notify_all();
        break;
      case Outcome::Stopped:
        stopped_ = true;
        changed_.notify_all();
        return;
      case Outcome::Failed:
        if (last) return;
        changed_.wait_for(lock, retry_pause_, [&] { return ending_ || closing_; });
        if (ending_) return;
        break;
    }
    if (last) return;
  }
}

}  // namespace bridge::registry

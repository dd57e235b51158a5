// Writing the registry store away from the threads that answer requests.
//
// A registration must never wait for the store: its lock may be kept by
// another process (a bridge stopped in the middle of a write, say), the
// store may not be readable for a while, and the disk may be slow. So a registration only asks for a write
// and gets a ticket; a thread of the persister's own makes the write, and
// one write serves every ask made before it began. A write that fails is
// made again after a pause, with everything registered by then, until one
// succeeds, and whoever wants to know whether a ticket's write has been made
// (to answer only once it is on disk, say) asks, waiting as long as it
// chooses.
//
//   Persister persister([&] { return write_the_store(); });
//   const Persister::Ticket ticket = persister.request();
//   ...
//   if (persister.done(ticket)) { ... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace bridge::registry {

class Persister {
 public:
  enum class Outcome {
    Written,
    Failed,   // to be tried again after a pause
    Stopped,  // the store is given up on: nothing is written any more
  };
  using Ticket = std::uint64_t;
  // How long after a failed write the next one is tried.
  static constexpr std::chrono::milliseconds kRetryPause{1000};

  // `write` runs on the persister's thread, one call at a time, and writes
  // what the registry holds at that moment.
  explicit Persister(std::function<Outcome()> write, std::chrono::milliseconds retry_pause = kRetryPause);
  // Lets a write in progress end, then stops; asks not written by then are
  // dropped.
  ~Persister();
  // Stops writing for good, for an owner that is going away while copies of
  // what the writes read may still be held elsewhere. A write in progress
  // ends first; when asks remain unwritten then (a failed write waiting for
  // its next try, say), one more write is made at once, without the pause.
  // Nothing is written after this returns, and the store counts as given up
  // on (done() is true for every ask). The wait is that of at most two
  // writes, each bounded by the write itself.
  void close();
  Persister(const Persister&) = delete;
  Persister& operator=(const Persister&) = delete;

  // Asks for a write of everything registered so far. The thread is started
  // on the first ask; when it cannot be, the failure is logged and the ask
  // stays open (not written, so done() stays false for it): the next ask
  // tries to start the thread again, and the documents stay in memory.
  Ticket request();
  // Whether a write begun after the ask was made has succeeded, or the
  // store was given up on.
  bool done(Ticket ticket) const;
  // done(), waiting for it at most `patience`.
  bool wait(Ticket ticket, std::chrono::milliseconds patience) const;
  // Whether the store was given up on.
  bool stopped() const;

 private:
  void run();

  const std::function<Outcome()> write_;
  const std::chrono::milliseconds retry_pause_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Ticket asked_ = 0;    // guarded by mutex_
  Ticket written_ = 0;  // guarded by mutex_
  bool stopped_ = false;
  bool ending_ = false;
  bool closing_ = false;  // guarded by mutex_
  std::once_flag closed_;
  std::thread thread_;
};

}  // namespace bridge::registry

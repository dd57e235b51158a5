// Another user on the same machine squatting on an abstract Unix socket
// name: a process of uid 65534 that binds the name, listens and never
// accepts, so that connections fill its queue (of `backlog` + 1 at most).
// Only root can make one.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace test_support {

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of `name` in the abstract namespace.
UnixAddress abstract_address(const std::string& name);

class AbstractSquatter {
 public:
  explicit AbstractSquatter(const std::string& name, int backlog = 0);
  // Stops the squatter by its process id.
  ~AbstractSquatter();
  AbstractSquatter(const AbstractSquatter&) = delete;
  AbstractSquatter& operator=(const AbstractSquatter&) = delete;

  // Whether the squatter listens on the name as the other user.
  bool listening() const { return listening_; }
  // Connects until its queue takes no more, keeping the connections open;
  // whether the queue is full then.
  bool fill_queue();

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool listening_ = false;
  std::vector<int> queued_;
};

}  // namespace test_support

// The mark by which one process tells others of its user that it is there:
// held while its holder keeps it, by one holder at a time, still found when
// looks have piled up unanswered, and not counted when a process of another
// user holds the name.
#include "common/presence_mark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using common::PresenceMark;
using common::presence_mark_held;

// A name of this test process alone, so that test programs run side by side
// never meet.
std::string unique_name(const std::string& what) {
  return "marl-bridge-test-" + std::to_string(::getpid()) + "-" + what;
}

// The errno of a plain non-blocking connection to the name, 0 when it
// connected.
int connect_error(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(PresenceMark, IsHeldByOneHolderAtATimeAndGoesWithIt) {
  const std::string name = unique_name("held");
  EXPECT_FALSE(presence_mark_held(name));
  {
    auto mark = PresenceMark::hold(name);
    ASSERT_TRUE(mark) << mark.error().to_string();
    EXPECT_TRUE(presence_mark_held(name));
    EXPECT_FALSE(presence_mark_held(unique_name("other")));
    auto second = PresenceMark::hold(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code, EADDRINUSE);
  }
  EXPECT_FALSE(presence_mark_held(name));
  EXPECT_TRUE(PresenceMark::hold(name));
}

TEST(PresenceMark, NamesThatCannotBeOneAreNeverHeld) {
  for (const std::string& name : {std::string(), std::string(108, 'n')}) {
    SCOPED_TRACE(name.size());
    EXPECT_FALSE(PresenceMark::hold(name));
    EXPECT_FALSE(presence_mark_held(name));
  }
}

// A holder busy elsewhere (in a long claim) does not answer looks; they fill
// its queue, and a look that finds it full still finds the mark. Its next
// pause empties the queue.
TEST(PresenceMark, LooksPiledUpDuringAHoldersWorkStillFindItUntilItsPauseClearsThem) {
  const std::string name = unique_name("busy");
  auto mark = PresenceMark::hold(name);
  ASSERT_TRUE(mark) << mark.error().to_string();
  for (int look = 0; look < 64; ++look) EXPECT_TRUE(presence_mark_held(name)) << look;
  EXPECT_EQ(connect_error(name), EAGAIN) << "the queue is full";

  const auto started = std::chrono::steady_clock::now();
  mark->pause(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(connect_error(name), 0);
}

// Anyone on the machine may bind an abstract name; a holder of another user
// is no mark of this one's.
TEST(PresenceMark, AHolderOfAnotherUserIsNotCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold the name as another user";
  const std::string name = unique_name("squatter");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    std::optional<PresenceMark> kept;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      if (auto mark = PresenceMark::hold(name)) kept.emplace(std::move(*mark));
    }
    const char said = kept ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(squatter, 0);
  ::close(ready[1]);
  char said = 'n';
  const bool read = ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  if (read && said == 'y') {
    EXPECT_EQ(connect_error(name), 0) << "the squatter listens";
    EXPECT_FALSE(presence_mark_held(name));
    EXPECT_FALSE(PresenceMark::hold(name));
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(read && said == 'y') << "the child could not hold the name as another user";
}

}  // namespace

// The mark by which one process tells others of its user that it is there:
// held while its holder keeps it, by one holder at a time, counted only when
// a look reaches a holder proved to be of this user (not when its queue is
// full, nor when another user holds the name), answered with what the holder
// has to say, and, as a socket file, replaced when a crashed holder left it.
#include "common/presence_mark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/squatter.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::PresenceLook;
using common::PresenceMark;
using common::PresenceMarkPlace;
using common::presence_mark_held;
using common::UniqueFd;

// A name of this test process alone, so that test programs run side by side
// never meet.
std::string unique_name(const std::string& what) {
  return "marl-bridge-test-" + std::to_string(::getpid()) + "-" + what;
}

// The errno of a plain non-blocking connection to the name, 0 when it
// connected.
int connect_error(const std::string& name) {
  const test_support::UnixAddress address = test_support::abstract_address(name);
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  return ::connect(fd.get(), address.get(), address.length) == 0 ? 0 : errno;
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
// its queue, and a look that finds it full cannot tell who holds the name:
// it finds no mark. The holder's next pause empties the queue.
TEST(PresenceMark, ALookThatFindsTheQueueFullFindsNoMarkUntilThePauseClearsIt) {
  const std::string name = unique_name("busy");
  auto mark = PresenceMark::hold(name);
  ASSERT_TRUE(mark) << mark.error().to_string();
  constexpr int kManyLooks = 1000;
  int looks = 0;
  while (looks < kManyLooks && presence_mark_held(name)) ++looks;
  EXPECT_LT(looks, kManyLooks) << "a full queue still counted as the mark";
  EXPECT_EQ(connect_error(name), EAGAIN) << "the queue is full";
  EXPECT_FALSE(presence_mark_held(name));

  const auto started = std::chrono::steady_clock::now();
  mark->pause(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(connect_error(name), 0);
  EXPECT_TRUE(presence_mark_held(name));
}

// The holder answers each look of its user with what it has to say at the
// time, up to a bounded length; a look waits for the answer only as long
// as it is told.
// Anyone may look at a mark in the abstract namespace, as often as they
// like: a flood of looks must not keep the holder in its pause, or a
// helper would never try to claim again.
TEST(PresenceMark, AFloodOfLooksDoesNotLengthenThePause) {
  const std::string name = unique_name("flood");
  auto mark = PresenceMark::hold(name);
  ASSERT_TRUE(mark.has_value());
  std::atomic<bool> flooding = true;
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      while (flooding) (void)PresenceLook::open(PresenceMarkPlace::abstract(name));
    });
  }
  const auto began = std::chrono::steady_clock::now();
  mark->pause(100ms, "a reason");
  const auto paused = std::chrono::steady_clock::now() - began;
  flooding = false;
  for (auto& thread : flood) thread.join();
  EXPECT_LT(paused, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(paused).count() << " ms";
}

TEST(PresenceMark, TheHolderAnswersEachLookWithWhatItHasToSay) {
  const std::string name = unique_name("answer");
  auto mark = PresenceMark::hold(name);
  ASSERT_TRUE(mark) << mark.error().to_string();
  const std::string longest(common::kPresenceAnswerLimit, 'x');
  struct Case {
    std::string said;
    std::string heard;
  };
  for (const Case& c : {Case{"why it waits", "why it waits"}, Case{"", ""}, Case{longest + "yz", longest}}) {
    SCOPED_TRACE(c.said.size());
    auto look = PresenceLook::open(PresenceMarkPlace::abstract(name));
    ASSERT_TRUE(look);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(look->answer(20ms)) << "no answer before the holder pauses";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 20ms);
    mark->pause(10ms, c.said);
    EXPECT_EQ(look->answer(1s), c.heard);
  }
}

// A socket that another user made listen on the name is no mark of this
// user's, whether its queue takes the look or is full (where the connection
// fails before its listener's user can be told).
TEST(PresenceMark, AHolderOfAnotherUserIsNotCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold the name as another user";
  for (const bool full_queue : {false, true}) {
    SCOPED_TRACE(full_queue ? "its queue is full" : "its queue takes looks");
    const std::string name = unique_name(full_queue ? "squatter-full" : "squatter");
    test_support::AbstractSquatter squatter(name, full_queue ? 0 : 16);
    ASSERT_TRUE(squatter.listening()) << "the child could not hold the name as another user";
    if (full_queue) {
      ASSERT_TRUE(squatter.fill_queue());
      EXPECT_EQ(connect_error(name), EAGAIN) << "the squatter's queue is full";
    } else {
      EXPECT_EQ(connect_error(name), 0) << "the squatter listens";
    }
    EXPECT_FALSE(presence_mark_held(name));
    EXPECT_FALSE(PresenceLook::open(PresenceMarkPlace::abstract(name)));
    EXPECT_FALSE(PresenceMark::hold(name));
  }
}

// A holder of this user answers only looks of this user: another user who
// can reach an abstract name hears nothing of what it says.
TEST(PresenceMark, ALookOfAnotherUserHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  const std::string name = unique_name("overheard");
  auto mark = PresenceMark::hold(name);
  ASSERT_TRUE(mark) << mark.error().to_string();
  int heard[2];
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t looker = ::fork();
  if (looker == 0) {
    const test_support::UnixAddress address = test_support::abstract_address(name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char answer[64];
    ssize_t got = -1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::connect(fd, address.get(), address.length) == 0) {
      got = ::read(fd, answer, sizeof answer);
    }
    const char said = got < 0 ? 'f' : got == 0 ? '0' : 'y';
    (void)::write(heard[1], &said, 1);
    ::_exit(0);
  }
  ASSERT_GT(looker, 0);
  ::close(heard[1]);
  mark->pause(300ms, "a secret reason");
  char said = 'f';
  EXPECT_EQ(::read(heard[0], &said, 1), 1);
  ::close(heard[0]);
  ::waitpid(looker, nullptr, 0);
  EXPECT_EQ(said, '0') << "the look of another user connects and hears nothing";
}

// The mark as a socket file in a directory of this user's own.
class PresenceMarkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(dir_.path(), fs::perms::owner_all);
    place_ = PresenceMarkPlace::file(path_);
  }

  // A socket file as a holder that crashed leaves it: bound, listened on,
  // never removed.
  void leave_stale_socket() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
  }

  test_support::TempDir dir_;
  fs::path path_ = dir_ / "mark";
  PresenceMarkPlace place_;
};

TEST_F(PresenceMarkFile, IsHeldByOneHolderAtATimeAndGoesWithIt) {
  EXPECT_FALSE(presence_mark_held(place_));
  {
    auto mark = PresenceMark::hold(place_);
    ASSERT_TRUE(mark) << mark.error().to_string();
    EXPECT_TRUE(fs::is_socket(path_));
    EXPECT_TRUE(presence_mark_held(place_));
    auto second = PresenceMark::hold(place_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code, EADDRINUSE);
    EXPECT_TRUE(presence_mark_held(place_)) << "the second try left the first holder's file alone";
    auto moved = std::move(*mark);
    EXPECT_TRUE(presence_mark_held(place_));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_FALSE(presence_mark_held(place_));
  EXPECT_TRUE(PresenceMark::hold(place_));
}

TEST_F(PresenceMarkFile, AStaleSocketFileIsNoMarkAndIsReplaced) {
  leave_stale_socket();
  ASSERT_TRUE(fs::is_socket(path_));
  EXPECT_FALSE(presence_mark_held(place_));
  auto mark = PresenceMark::hold(place_);
  ASSERT_TRUE(mark) << mark.error().to_string();
  EXPECT_TRUE(presence_mark_held(place_));
}

// Helpers that start together, with a stale file in place, end with one
// holder: none removes the file that another has just made.
TEST_F(PresenceMarkFile, HoldersStartingTogetherOverAStaleFileEndWithOne) {
  constexpr int kHolders = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    leave_stale_socket();
    std::vector<std::optional<PresenceMark>> marks(kHolders);
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.emplace_back([&, i] {
        if (auto mark = PresenceMark::hold(place_)) marks[i].emplace(std::move(*mark));
      });
    }
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(std::count_if(marks.begin(), marks.end(), [](const auto& mark) { return mark.has_value(); }), 1);
    EXPECT_TRUE(presence_mark_held(place_));
    marks.clear();
    ASSERT_FALSE(fs::exists(fs::symlink_status(path_)));
  }
}

// Only a socket is ever taken for stale; anything else there is left alone.
TEST_F(PresenceMarkFile, WhatIsNoSocketIsLeftAlone) {
  test_support::write_file(path_, "mine");
  EXPECT_FALSE(PresenceMark::hold(place_));
  EXPECT_EQ(test_support::read_file(path_), "mine");
  EXPECT_FALSE(presence_mark_held(place_));
}

}  // namespace

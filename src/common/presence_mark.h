// A mark by which a process tells others of its user "one of us is here",
// without a file of its own that a crash would leave behind as a false sign:
// a Unix stream socket that listens, either as a socket file in a directory
// that only this user can write in (the per-user runtime directory), or on a
// name in Linux's abstract namespace where there is no such directory. The
// listening goes with the process, however it ends; a socket file left by a
// crash is only a stale file that nobody listens on, and the next holder
// replaces it.
//
// Abstract names belong to the network namespace and anyone there can bind
// one, queue connections on it until it takes no more, or refuse them. So a
// mark counts only when a look has connected and the holder is proved to be
// of this effective user; whatever cannot be proved (a full queue, a refused
// connection, a holder of another user) is no mark.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

// The longest answer a holder gives a look, and that a look reads: room for
// a line that names a path of the longest length, with some text around it.
inline constexpr std::size_t kPresenceAnswerLimit = 8192;

// Where a mark lives.
struct PresenceMarkPlace {
  enum class Kind { AbstractName, SocketFile };

  static PresenceMarkPlace abstract(std::string name) { return {Kind::AbstractName, std::move(name)}; }
  // `path` absolute, in a directory that only this user can write in: a
  // stale socket file there is replaced, which would be unsafe anywhere
  // that another user could put one.
  static PresenceMarkPlace file(const std::filesystem::path& path) { return {Kind::SocketFile, path.native()}; }

  Kind kind = Kind::AbstractName;
  // The abstract name or the socket file's path; either at most 107 bytes.
  std::string name;
};

class PresenceMark {
 public:
  // Holds the mark at `place` until the object goes. An error when it
  // cannot be had: EADDRINUSE when another socket holds it already (of
  // whatever user, for an abstract name). A socket file that nobody listens
  // on is replaced; holders that start together take turns at a lock file
  // beside it ("<path>.lock"), waited for a bounded time, so that only one
  // of them ends up holding the mark.
  static std::expected<PresenceMark, IoError> hold(const PresenceMarkPlace& place);
  static std::expected<PresenceMark, IoError> hold(std::string_view abstract_name) {
    return hold(PresenceMarkPlace::abstract(std::string(abstract_name)));
  }

  PresenceMark(PresenceMark&& other) noexcept;
  PresenceMark& operator=(PresenceMark&& other) noexcept;
  PresenceMark(const PresenceMark&) = delete;
  PresenceMark& operator=(const PresenceMark&) = delete;
  // Removes the socket file, if any, before the socket stops listening:
  // while it listens nobody else replaces the file, so it is still its own.
  ~PresenceMark();

  // Waits `wait`, meanwhile answering the looks at the mark: each look of
  // this user is sent `answer` (at most kPresenceAnswerLimit bytes of it,
  // without ever blocking) and closed, so that looks never fill the queue.
  void pause(std::chrono::milliseconds wait, std::string_view answer = {}) const;

 private:
  PresenceMark(UniqueFd socket, std::string socket_file) : socket_(std::move(socket)), socket_file_(std::move(socket_file)) {}

  void let_go();

  UniqueFd socket_;
  // The socket file to remove at the end; empty for an abstract name.
  std::string socket_file_;
};

// One look at a mark whose holder has been proved to be of this effective
// user; it reads what the holder answers.
class PresenceLook {
 public:
  // Connects to the mark at `place` without waiting. None when the
  // connection is not made at once (nobody listens, the queue is full) or
  // the holder is of another user.
  static std::optional<PresenceLook> open(const PresenceMarkPlace& place);

  // Waits up to `wait` for the holder's whole answer (what it sends before
  // it closes the look, cut at kPresenceAnswerLimit bytes). None while it
  // has not come: the look stays open, and a later call reads on. A look
  // that fails answers what came before the failure.
  std::optional<std::string> answer(std::chrono::milliseconds wait);

 private:
  explicit PresenceLook(UniqueFd socket) : socket_(std::move(socket)) {}

  UniqueFd socket_;
  std::string received_;
};

// Whether a process of this effective user holds the mark at `place`
// (PresenceLook::open finds it). Never waits.
bool presence_mark_held(const PresenceMarkPlace& place);
inline bool presence_mark_held(std::string_view abstract_name) {
  return presence_mark_held(PresenceMarkPlace::abstract(std::string(abstract_name)));
}

}  // namespace common

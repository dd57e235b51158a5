#include "bridge/blocking_pool.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace bridge {

boost::asio::any_io_executor blocking_pool_executor() {
  // Reading and hashing are processor work done beside the connections'
  // threads (one per processor): half the processors leaves the connections
  // room to go on serving while large files are hashed, and two at least
  // keep one read that waits for a slow disk from holding up all the others.
  // Never destroyed: work may still run on it while the process exits.
  static boost::asio::thread_pool* const pool =
      new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return pool->get_executor();
}

}  // namespace bridge

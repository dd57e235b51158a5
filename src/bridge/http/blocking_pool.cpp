#include "bridge/http/blocking_pool.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace bridge::http {

boost::asio::any_io_executor blocking_pool_executor() {
  // Hashing is processor work, done before on every connection's thread:
  // as many threads as processors keep its throughput when many large
  // files are read at once, while the connections' own threads stay free
  // to answer (the system shares the processors between them all). Two at
  // least, so that one read that waits for a slow disk holds up no other.
  // Never destroyed: work may still run on it while the process exits.
  static boost::asio::thread_pool* const pool =
      new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool->get_executor();
}

}  // namespace bridge::http

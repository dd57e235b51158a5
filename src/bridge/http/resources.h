// What the server lends the application for every request: the budget of
// memory in flight and the pool for blocking file work.
#pragma once

#include <memory>

#include "bridge/http/blocking_pool.h"
#include "bridge/http/byte_budget.h"

namespace bridge::http {

struct ServerResources {
  // The memory that answers and bodies hold in flight, all connections of
  // the process together.
  std::shared_ptr<ByteBudget> budget;
  // Where files are read, hashed and saved.
  BlockingPool blocking;
};

}  // namespace bridge::http

// A process-wide object that is never destroyed.
//
// The server threads and the pool of blocking work are never joined: they
// run until the process ends, and exit() runs the destructors of static
// objects while they may still be in the middle of a request. Whatever such a
// thread reads (the byte budget, the route table, the caches of the registry)
// is therefore kept in a NoDestructor: made on first use like any
// function-local static, and left to the end of the process.
//
//   const Table& table() {
//     static const common::NoDestructor<Table> instance(make_table());
//     return *instance;
//   }
#pragma once

#include <new>
#include <utility>

namespace common {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Nothing: the object stays whole until the process is gone.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace common

#include "shell/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace nusk::shell {

namespace {

boost::asio::thread_pool& shared_pool() {
  // Deliberately never destroyed: the pool ends with the process, so a running task never
  // holds up exit by being joined.
  static boost::asio::thread_pool* pool =
      new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) { boost::asio::post(shared_pool(), std::move(task)); }

}  // namespace nusk::shell

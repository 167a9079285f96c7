#pragma once
// An executor with one thread of its own: work runs there one item at a time, in posting order.
// The destructor runs the items already posted, then joins the thread; it must not be destroyed
// from its own thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "LumoraCore/Executor.h"

namespace LumoraCore {

class SerialExecutor final : public Executor {
 public:
  SerialExecutor();
  ~SerialExecutor() override;
  void post(std::function<void()> work) override;
  // True when called from this executor's thread.
  bool isCurrent() const;

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace LumoraCore

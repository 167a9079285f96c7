#pragma once
// A shared event: a 64-bit counter that the host sets and waits on, and that a queue sets once
// the work committed before the signal has completed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mtl {

class SharedEvent {
 public:
  uint64_t signaledValue() const;
  void setSignaledValue(uint64_t value);
  // Waits until the value is at least `value`; false when `timeout` passed first.
  bool waitUntilSignaledValue(uint64_t value, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  uint64_t value_ = 0;
};

}  // namespace mtl

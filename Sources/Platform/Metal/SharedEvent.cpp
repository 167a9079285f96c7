#include "Platform/Metal/SharedEvent.h"

#include "Platform/Metal/Device.h"

namespace mtl {

std::shared_ptr<SharedEvent> Device::makeSharedEvent() { return std::make_shared<SharedEvent>(); }

uint64_t SharedEvent::signaledValue() const {
  std::lock_guard lock(lock_);
  return value_;
}

void SharedEvent::setSignaledValue(uint64_t value) {
  {
    std::lock_guard lock(lock_);
    value_ = value;
  }
  changed_.notify_all();
}

bool SharedEvent::waitUntilSignaledValue(uint64_t value, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return value_ >= value; });
}

}  // namespace mtl

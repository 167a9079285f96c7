#include "Platform/Foundation/Date.h"

#include <chrono>

namespace Platform {

Date Date::now() {
  using namespace std::chrono;
  auto since1970 = duration_cast<duration<double>>(system_clock::now().time_since_epoch());
  return fromUnixTime(since1970.count());
}

}  // namespace Platform

#include "LumoraUpscaleCore/MemoryObserver.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace LumoraUpscaleCore {

ProcMemoryObserver::ProcMemoryObserver(std::filesystem::path meminfo, std::filesystem::path pressure)
    : meminfo_(std::move(meminfo)), pressure_(std::move(pressure)) {}

std::uint64_t ProcMemoryObserver::availableBytes() const {
  std::ifstream in(meminfo_);
  if (!in) throw MemoryObservationError(errno != 0 ? errno : ENOENT);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib >> unit) || unit != "kB" || kib > UINT64_MAX / 1024) break;
    return kib * 1024;
  }
  throw MemoryObservationError(ENODATA);
}

std::int32_t ProcMemoryObserver::pressureLevel() const {
  std::error_code ec;
  if (!std::filesystem::exists(pressure_, ec)) return MemoryPressure::normal;
  std::ifstream in(pressure_);
  if (!in) throw MemoryObservationError(errno != 0 ? errno : EIO);
  double some = 0.0, full = 0.0;
  bool read = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, avg10;
    if (!(fields >> kind >> avg10) || avg10.rfind("avg10=", 0) != 0) continue;
    double value = 0.0;
    try {
      value = std::stod(avg10.substr(6));
    } catch (const std::exception&) {
      throw MemoryObservationError(EINVAL);
    }
    if (kind == "some") some = value, read = true;
    if (kind == "full") full = value, read = true;
  }
  if (!read) throw MemoryObservationError(ENODATA);
  if (full >= 5.0) return MemoryPressure::critical;
  if (some >= 10.0) return MemoryPressure::warning;
  return MemoryPressure::normal;
}

std::shared_ptr<const MemoryObserver> ProcMemoryObserver::system() {
  static const auto observer = std::make_shared<const ProcMemoryObserver>();
  return observer;
}

}  // namespace LumoraUpscaleCore

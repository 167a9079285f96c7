#pragma once
// What the upscaler's memory admission reads from the host: free memory and the pressure level.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraUpscaleCore {

// Pressure levels as the admission check counts them: 1 normal, 2 warning, 4 critical.
struct MemoryPressure {
  static constexpr std::int32_t normal = 1;
  static constexpr std::int32_t warning = 2;
  static constexpr std::int32_t critical = 4;
};

class MemoryObserver {
 public:
  virtual ~MemoryObserver() = default;
  // Bytes available without swapping; throws MemoryObservationError with an errno on failure.
  virtual std::uint64_t availableBytes() const = 0;
  // The current pressure level; throws MemoryObservationError with an errno on failure.
  virtual std::int32_t pressureLevel() const = 0;
};

class MemoryObservationError : public LumoraCore::Error {
 public:
  explicit MemoryObservationError(int error) : LumoraCore::Error("errno " + std::to_string(error)), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// Reads MemAvailable from /proc/meminfo and the pressure stall information from
// /proc/pressure/memory: "full" avg10 of 5% or more is critical, "some" avg10 of 10% or more is a
// warning, anything less (or a kernel without pressure information) is normal.
class ProcMemoryObserver : public MemoryObserver {
 public:
  explicit ProcMemoryObserver(std::filesystem::path meminfo = "/proc/meminfo",
                              std::filesystem::path pressure = "/proc/pressure/memory");
  std::uint64_t availableBytes() const override;
  std::int32_t pressureLevel() const override;

  static std::shared_ptr<const MemoryObserver> system();

 private:
  std::filesystem::path meminfo_;
  std::filesystem::path pressure_;
};

}  // namespace LumoraUpscaleCore

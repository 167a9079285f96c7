#include "Platform/Log/Log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace Platform::Log {

namespace {

std::shared_ptr<spdlog::logger> sharedLogger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  std::call_once(once, [] {
    logger = spdlog::stderr_logger_mt("lumora");
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    logger->set_level(spdlog::level::debug);
    if (const char* level = std::getenv("LUMORA_LOG_LEVEL"); level != nullptr) {
      logger->set_level(spdlog::level::from_str(level));
    }
  });
  return logger;
}

spdlog::level::level_enum toSpd(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::notice: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::fault: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

}  // namespace

bool privateArgumentsVisible() {
  static const bool visible = [] {
    const char* value = std::getenv("LUMORA_LOG_PRIVATE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return visible;
}

void Logger::write(Level level, std::string_view message) const {
  sharedLogger()->log(toSpd(level), "[{}:{}] {}", subsystem_, category_, message);
}

}  // namespace Platform::Log

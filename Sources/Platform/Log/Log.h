#pragma once
#include <spdlog/fmt/fmt.h>

#include <string>
#include <string_view>
#include <utility>

// The system log: lines on standard error tagged with a subsystem and category.
// Arguments wrapped in `Private(...)` print as "<private>" unless LUMORA_LOG_PRIVATE=1.
// Secrets are never passed to the log at all.
namespace Platform::Log {

bool privateArgumentsVisible();

template <class T>
struct PrivateArgument {
  const T& value;
};

template <class T>
PrivateArgument<T> Private(const T& value) {
  return PrivateArgument<T>{value};
}

enum class Level { debug, info, notice, error, fault };

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    write(Level::info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void notice(fmt::format_string<Args...> format, Args&&... args) const {
    write(Level::notice, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    write(Level::error, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void fault(fmt::format_string<Args...> format, Args&&... args) const {
    write(Level::fault, fmt::format(format, std::forward<Args>(args)...));
  }

  void write(Level level, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace Platform::Log

template <class T>
struct fmt::formatter<Platform::Log::PrivateArgument<T>> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const Platform::Log::PrivateArgument<T>& arg, Context& ctx) const {
    if (Platform::Log::privateArgumentsVisible()) {
      return fmt::formatter<std::string>::format(fmt::format("{}", arg.value), ctx);
    }
    return fmt::formatter<std::string>::format(std::string("<private>"), ctx);
  }
};

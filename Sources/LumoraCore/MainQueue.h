#pragma once
// How other threads reach the main thread: `post` hands a function to the installed main
// executor (the UI event loop in the application, a `ManualMainExecutor` in tests).
#include <functional>
#include <memory>

#include "LumoraCore/Executor.h"

namespace LumoraCore {

class MainQueue {
 public:
  // Installs the main executor; replaces any earlier one. Pass nullptr to uninstall.
  static void install(std::shared_ptr<MainExecutor> executor);
  // The installed executor, or nullptr.
  static std::shared_ptr<MainExecutor> executor();
  // Posts `work` to the main executor; false (and `work` is dropped) when none is installed.
  static bool post(std::function<void()> work);
};

}  // namespace LumoraCore

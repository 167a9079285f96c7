#pragma once
// Guards quitting: the process may end only after every engine has been released. A quit request
// (window close, the Quit command, SIGTERM or SIGINT, all routed here by the Qt layer) starts one
// release; requests while it runs start nothing. On success the application is told to quit; on
// failure the failure is logged, an alert says the quit was cancelled, and the program stays.
//
// Main thread only. Owned by a `std::shared_ptr`; the release task holds it weakly, and when the
// delegate is gone by the time the release ends only the reply is sent.
#include <functional>
#include <memory>
#include <string>

#include "LumoraCore/Async.h"
#include "LumoraCore/Executor.h"

namespace Lumora {

class LumoraAppDelegate : public std::enable_shared_from_this<LumoraAppDelegate> {
 public:
  enum class TerminateReply { now, later };
  using Release = std::function<LumoraCore::Async<void>()>;

  static constexpr const char* alertMessage = "Lumora couldn’t stop its engines";
  static constexpr const char* alertInformativePrefix = "Quit was cancelled.\n\n";
  static constexpr const char* alertButton = "OK";

  // The application object the delegate answers to.
  class Application {
   public:
    virtual ~Application() = default;
    // Called exactly once per started release: true quits, false keeps the program running.
    virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
    // A release has started: close what must not outlive it (open dialogs) and watch for a hang.
    virtual void releaseStarted() {}
    // Shows the critical alert and completes once it has been dismissed.
    virtual LumoraCore::Async<void> showReleaseFailureAlert(std::string message, std::string informativeText) = 0;
  };

  static std::shared_ptr<LumoraAppDelegate> make(std::shared_ptr<LumoraCore::MainExecutor> main);

  // Replaces (and drops) any earlier closure.
  void setReleaseEnginesOnTerminate(Release release) { releaseEnginesOnTerminate_ = std::move(release); }
  bool hasReleaseClosure() const { return static_cast<bool>(releaseEnginesOnTerminate_); }
  bool releaseInFlight() const { return releaseInFlight_; }
  // Where the failure line goes (the system log unless replaced).
  void setLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }

  // `later` is always followed by exactly one reply per started release.
  TerminateReply applicationShouldTerminate(const std::shared_ptr<Application>& application);

  // "Quit was cancelled.\n\n" and the error's description, redacted.
  static std::string releaseFailureText(const std::string& description);

 private:
  explicit LumoraAppDelegate(std::shared_ptr<LumoraCore::MainExecutor> main) : main_(std::move(main)) {}
  static LumoraCore::Async<void> runRelease(Release release, std::shared_ptr<Application> application,
                                            std::weak_ptr<LumoraAppDelegate> delegate);

  std::weak_ptr<LumoraCore::MainExecutor> main_;
  Release releaseEnginesOnTerminate_;
  bool releaseInFlight_ = false;
  std::function<void(const std::string&)> logSink_;
};

}  // namespace Lumora

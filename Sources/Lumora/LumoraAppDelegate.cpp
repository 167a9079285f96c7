#include "Lumora/LumoraAppDelegate.h"

#include <exception>

#include "Lumora/SystemDiagnosticPresentation.h"
#include "Platform/Log/Log.h"

namespace Lumora {

namespace {
const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("Lumora", "Termination");
  return log;
}
}  // namespace

std::shared_ptr<LumoraAppDelegate> LumoraAppDelegate::make(std::shared_ptr<LumoraCore::MainExecutor> main) {
  return std::shared_ptr<LumoraAppDelegate>(new LumoraAppDelegate(std::move(main)));
}

std::string LumoraAppDelegate::releaseFailureText(const std::string& description) {
  return redactedDiagnostic(std::string(alertInformativePrefix) + description);
}

LumoraAppDelegate::TerminateReply LumoraAppDelegate::applicationShouldTerminate(
    const std::shared_ptr<Application>& application) {
  if (!releaseEnginesOnTerminate_) return TerminateReply::now;
  if (releaseInFlight_) return TerminateReply::later;
  auto main = main_.lock();
  if (!main) return TerminateReply::now;  // the main executor is gone: nothing could run the release
  releaseInFlight_ = true;
  application->releaseStarted();
  LumoraCore::spawn(main, runRelease(releaseEnginesOnTerminate_, application, weak_from_this()));
  return TerminateReply::later;
}

LumoraCore::Async<void> LumoraAppDelegate::runRelease(Release release, std::shared_ptr<Application> application,
                                                      std::weak_ptr<LumoraAppDelegate> delegate) {
  std::string failure;
  bool failed = false;
  try {
    co_await release();
  } catch (const std::exception& error) {
    failed = true;
    failure = error.what();
  }
  if (!failed) {
    application->replyToApplicationShouldTerminate(true);
    if (auto self = delegate.lock()) self->releaseInFlight_ = false;
    co_return;
  }
  // The description may name the user's folders: it is a private argument of the log.
  logger().error("Lumora engine release on terminate failed: {}", Platform::Log::Private(failure));
  if (auto self = delegate.lock(); self && self->logSink_) {
    self->logSink_("Lumora engine release on terminate failed: " + failure);
  }
  if (delegate.lock()) {
    co_await application->showReleaseFailureAlert(alertMessage, releaseFailureText(failure));
  }
  application->replyToApplicationShouldTerminate(false);
  if (auto self = delegate.lock()) self->releaseInFlight_ = false;
}

}  // namespace Lumora

// The quit protocol: one engine release per quit, a failed release keeps the program with its
// alert, and requests during a release start nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Lumora/LumoraAppDelegate.h"
#include "LumoraCore/AsyncChannel.h"
#include "LumoraCore/Executor.h"

namespace {

using Lumora::LumoraAppDelegate;
using LumoraCore::Async;

struct RecordingApplication final : LumoraAppDelegate::Application {
  std::vector<bool> replies;
  std::vector<std::string> alerts;
  int started = 0;
  void replyToApplicationShouldTerminate(bool yes) override { replies.push_back(yes); }
  void releaseStarted() override { ++started; }
  Async<void> showReleaseFailureAlert(std::string message, std::string text) override {
    alerts.push_back(message + "|" + text);
    co_return;
  }
};

struct Fixture {
  std::shared_ptr<LumoraCore::ManualMainExecutor> main = std::make_shared<LumoraCore::ManualMainExecutor>();
  std::shared_ptr<LumoraAppDelegate> delegate = LumoraAppDelegate::make(main);
  std::shared_ptr<RecordingApplication> app = std::make_shared<RecordingApplication>();
  std::vector<std::string> log;
  int releases = 0;
  Fixture() {
    delegate->setLogSink([this](const std::string& line) { log.push_back(line); });
  }
};

TEST(LumoraAppDelegate, WithoutAReleaseClosureQuitsAtOnce) {
  Fixture f;
  EXPECT_EQ(LumoraAppDelegate::TerminateReply::now, f.delegate->applicationShouldTerminate(f.app));
  EXPECT_TRUE(f.app->replies.empty());
}

TEST(LumoraAppDelegate, ASecondRequestDuringTheReleaseStartsNothing) {
  Fixture f;
  LumoraCore::AsyncChannel<int> gate;
  f.delegate->setReleaseEnginesOnTerminate([&f, gate]() -> Async<void> {
    ++f.releases;
    co_await gate.next();
  });
  EXPECT_EQ(LumoraAppDelegate::TerminateReply::later, f.delegate->applicationShouldTerminate(f.app));
  f.main->runUntilIdle();
  EXPECT_TRUE(f.delegate->releaseInFlight());
  EXPECT_EQ(LumoraAppDelegate::TerminateReply::later, f.delegate->applicationShouldTerminate(f.app));
  f.main->runUntilIdle();
  EXPECT_EQ(1, f.releases);
  EXPECT_EQ(1, f.app->started);
  EXPECT_TRUE(f.app->replies.empty());
  gate.send(1);
  f.main->runUntilIdle();
  EXPECT_EQ(std::vector<bool>{true}, f.app->replies);
  EXPECT_FALSE(f.delegate->releaseInFlight());
}

TEST(LumoraAppDelegate, AFailedReleaseLogsOnceShowsTheAlertAndStays) {
  Fixture f;
  f.delegate->setReleaseEnginesOnTerminate([&f]() -> Async<void> {
    ++f.releases;
    throw LumoraCore::Error("Video engine did not stop");
    co_return;
  });
  f.delegate->applicationShouldTerminate(f.app);
  f.main->runUntilIdle();
  ASSERT_EQ(1u, f.log.size());
  EXPECT_EQ("Lumora engine release on terminate failed: Video engine did not stop", f.log[0]);
  ASSERT_EQ(1u, f.app->alerts.size());
  EXPECT_EQ("Lumora couldn’t stop its engines|Quit was cancelled.\n\nVideo engine did not stop", f.app->alerts[0]);
  EXPECT_EQ(std::vector<bool>{false}, f.app->replies);
  EXPECT_FALSE(f.delegate->releaseInFlight());

  // A later request runs a full release again.
  f.delegate->applicationShouldTerminate(f.app);
  f.main->runUntilIdle();
  EXPECT_EQ(2, f.releases);
  EXPECT_EQ((std::vector<bool>{false, false}), f.app->replies);
}

TEST(LumoraAppDelegate, TheAlertTextHasItsPathsRedacted) {
  const std::string text = LumoraAppDelegate::releaseFailureText("Cannot unmap ~/Models/flux-klein4b/w.bin");
  EXPECT_EQ("Quit was cancelled.\n\nCannot unmap [Fast location]", text);
}

TEST(LumoraAppDelegate, WhenTheDelegateIsGoneOnlyTheReplyIsSent) {
  Fixture f;
  LumoraCore::AsyncChannel<int> gate;
  f.delegate->setReleaseEnginesOnTerminate([gate]() -> Async<void> {
    co_await gate.next();
    throw LumoraCore::Error("failed late");
  });
  f.delegate->applicationShouldTerminate(f.app);
  f.main->runUntilIdle();
  f.delegate.reset();
  gate.send(1);
  f.main->runUntilIdle();
  EXPECT_TRUE(f.app->alerts.empty());
  EXPECT_EQ(std::vector<bool>{false}, f.app->replies);
}

}  // namespace

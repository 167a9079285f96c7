#pragma once
// Shared pieces of the studio window tests: one QApplication per test program (offscreen unless
// the run is under a real X server for screenshots), a wait that turns the event loop, and a video
// studio whose answers the tests script.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Lumora/MacVideoStore.h"
#include "Lumora/QtMainExecutor.h"
#include "LumoraCore/Error.h"
#include "LumoraCore/MainQueue.h"

namespace ShellTesting {

inline bool underXvfb() {
  const char* flag = std::getenv("LUMORA_TEST_XVFB");
  return flag && std::string(flag) == "1";
}

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "LumoraTests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (!underXvfb()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

inline std::shared_ptr<Lumora::QtMainExecutor> mainExecutor() {
  static auto main = [] {
    auto m = std::make_shared<Lumora::QtMainExecutor>(&application());
    LumoraCore::MainQueue::install(m);
    return m;
  }();
  return main;
}

// Turns the event loop until `done` holds or `limit` passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QTest::qWait(2);
  }
}

class FakeVideoStore final : public Lumora::MacVideoStore {
 public:
  bool busyFlag = false, checkingFlag = false, enhancing = false, cancellingFlag = false, availableFlag = true;
  bool selection = false, folderOpen = false, operationRunning = false, loadSucceeds = true, acceptsFrames = true;
  std::optional<std::string> statusText, failureText, retirement, blockReason, mediaStatus;
  std::optional<std::string> cancelFailure;  // cancelActiveWork throws this
  int cancelCalls = 0, loadCalls = 0, importCalls = 0;

  bool busy() const override { return busyFlag; }
  bool checking() const override { return checkingFlag; }
  bool checked() const override { return true; }
  bool isEnhancing() const override { return enhancing; }
  bool cancelling() const override { return cancellingFlag; }
  bool available() const override { return availableFlag; }
  bool hasSelection() const override { return selection; }
  bool canUndoEnhancement() const override { return false; }
  bool packFolderPanelOpen() const override { return folderOpen; }
  bool packOperationRunning() const override { return operationRunning; }
  std::optional<std::string> status() const override { return statusText; }
  std::optional<std::string> failure() const override { return failureText; }
  void setFailure(std::optional<std::string> text) override {
    failureText = std::move(text);
    changed();
  }
  std::optional<std::string> retirementFailure() const override { return retirement; }
  std::optional<std::string> generationBlockReason() const override { return blockReason; }
  std::optional<std::string> selectedMediaStatus() const override {
    return mediaStatus ? mediaStatus : (selection ? std::nullopt : std::optional<std::string>("Select a video."));
  }
  std::optional<std::string> createBlockReason() const override { return blockReason; }
  LumoraCore::Async<bool> loadIfNeeded() override {
    ++loadCalls;
    if (!loadSucceeds) setFailure("The video models could not be read.");
    co_return loadSucceeds;
  }
  LumoraCore::Async<void> cancelActiveWork() override {
    ++cancelCalls;
    if (cancelFailure) throw LumoraCore::Error(*cancelFailure);
    co_return;
  }
  LumoraCore::Async<void> refreshAvailability() override { co_return; }
  bool importFrame(const std::filesystem::path&) override {
    ++importCalls;
    return acceptsFrames;
  }
  void generate() override {}
  void cancelGeneration() override {}
  void undoLastEnhancement() override {}
  void restoreSelectedSettings() override {}
  void exportSelectedVideo() override {}
  void notify() { changed(); }
};

}  // namespace ShellTesting

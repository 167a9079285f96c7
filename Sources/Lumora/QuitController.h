#pragma once
// Routes every way of ending the program through the application delegate: closing the studio
// window, the Quit command and SIGTERM/SIGINT. The delegate starts one engine release; while it
// runs further requests start nothing. When the release succeeds the event loop exits; when it
// fails the critical alert shows and the program stays open. Open dialogs are rejected as the
// release starts, and a release that takes long is logged at intervals so a hang is visible.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Lumora/LumoraAppDelegate.h"

#include <QMessageBox>
class QSocketNotifier;
class QWidget;

namespace Lumora {

class QuitController final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* alertObjectName = "lumora-release-failure-alert";

  explicit QuitController(std::shared_ptr<LumoraAppDelegate> delegate, QObject* parent = nullptr);
  ~QuitController() override;

  // Closing this window asks to quit instead of closing it.
  void watchWindow(QWidget* window);
  // SIGTERM and SIGINT ask to quit (through a self-pipe into the event loop). One controller per
  // process may listen.
  void listenForTerminationSignals();

  // Replaces the way the event loop is ended (tests count instead of exiting).
  void setExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // How often a still-running release is logged.
  void setHangLogInterval(std::chrono::milliseconds interval) { hangTimer_.setInterval(int(interval.count())); }
  void setLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }

  // The shown failure alert, if any.
  QMessageBox* failureAlert() const { return alert_.data(); }
  int startedReleases() const { return startedReleases_; }

 public slots:
  void requestQuit();

 signals:
  void quitConfirmed();
  void quitCancelled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Host;
  void reply(bool shouldTerminate);
  void releaseStarted();
  void log(const std::string& line);

  std::shared_ptr<LumoraAppDelegate> delegate_;
  std::shared_ptr<Host> host_;
  std::function<void(int)> exit_;
  std::function<void(const std::string&)> logSink_;
  QTimer hangTimer_;
  std::chrono::steady_clock::time_point releaseStart_;
  QPointer<QMessageBox> alert_;
  QSocketNotifier* signalNotifier_ = nullptr;
  int startedReleases_ = 0;
};

}  // namespace Lumora

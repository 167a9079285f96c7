// The studio program: creates the studio's long-lived objects, shows the studio window and runs
// the event loop until the engines have been released and the quit confirmed.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "Lumora/LumoraApp.h"
#include "Lumora/QtMainExecutor.h"
#include "Lumora/QuitController.h"
#include "Lumora/StudioAccessibilityProfile.h"
#include "Lumora/StudioWindow.h"
#include "LumoraCore/MainQueue.h"
#include "Platform/Log/Log.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumora"));
  QApplication::setApplicationDisplayName(QStringLiteral("Lumora"));
  QApplication::setDesktopFileName(QStringLiteral("lumora"));
  // Quitting goes through the engine release, never through the last window closing.
  QApplication::setQuitOnLastWindowClosed(false);

  auto main = std::make_shared<Lumora::QtMainExecutor>(&application);
  LumoraCore::MainQueue::install(main);
  int status = 0;
  {
    Lumora::LumoraApp app(main);
    Lumora::QuitController quit(app.appDelegate());
    quit.listenForTerminationSignals();
    const std::vector<std::string> arguments(argv, argv + argc);
    Lumora::StudioWindow window(app, quit, Lumora::StudioAccessibilityProfile::fromLaunchArguments(arguments));
    window.show();
    Platform::Log::Logger("Lumora", "Application").notice("Lumora studio window shown");
    status = QApplication::exec();
  }
  LumoraCore::MainQueue::install(nullptr);
  return status;
}

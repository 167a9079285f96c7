#pragma once
// The studio window ("studio", titled "Lumora"): the root shell as content, the lane strip in the
// toolbar, the application menu (Settings…, Quit Lumora) and the Studio menu. Opens at
// 1360 x 860 and cannot be made smaller than 900 x 600. Closing it asks to quit.
#include <QMainWindow>
#include <QPointer>

#include "Lumora/LumoraApp.h"
#include "Lumora/StudioAccessibilityProfile.h"

class QAction;
class QToolBar;

namespace Lumora {

class QuitController;
class RootShell;
class StudioCommands;
class LumoraSettingsView;

class StudioWindow final : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int defaultWidth = 1360;
  static constexpr int defaultHeight = 860;
  static constexpr int minimumWidth = 900;
  static constexpr int minimumHeight = 600;

  StudioWindow(LumoraApp& app, QuitController& quit, StudioAccessibilityProfile profile, QWidget* parent = nullptr);

  RootShell* rootShell() const { return shell_; }
  StudioCommands* commands() const { return commands_; }
  QAction* quitAction() const { return quitAction_; }
  QAction* settingsAction() const { return settingsAction_; }
  // The settings window, made on first use.
  LumoraSettingsView* settingsWindow();

 private:
  LumoraApp& app_;
  RootShell* shell_ = nullptr;
  StudioCommands* commands_ = nullptr;
  QAction* quitAction_ = nullptr;
  QAction* settingsAction_ = nullptr;
  QPointer<LumoraSettingsView> settings_;
};

// Applies the profile's forced appearance and text size to the application; with an empty
// profile the desktop's palette and font stay.
void applyAccessibilityProfile(const StudioAccessibilityProfile& profile, QWidget* window);

}  // namespace Lumora

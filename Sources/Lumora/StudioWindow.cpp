#include "Lumora/StudioWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QToolBar>

#include "Lumora/LumoraSettingsView.h"
#include "Lumora/QuitController.h"
#include "Lumora/RootShell.h"
#include "Lumora/StudioCommands.h"

namespace Lumora {

namespace {

QPalette darkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xec, 0xec, 0xee);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0xa0));
  p.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4c));
  p.setColor(QPalette::Highlight, QColor(0x3a, 0x7b, 0xd5));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x76));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x76));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x76));
  return p;
}

}  // namespace

void applyAccessibilityProfile(const StudioAccessibilityProfile& profile, QWidget* window) {
  if (profile.colorScheme) {
    // A forced scheme needs a style that draws from the palette alone.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(*profile.colorScheme == StudioColorScheme::dark ? darkPalette()
                                                                             : QApplication::style()->standardPalette());
  }
  if (profile.accessibilityTextSize && window) {
    QFont font = window->font();
    // Accessibility size 3 of 5 reads at roughly twice the default size.
    font.setPointSizeF(font.pointSizeF() * 2.0);
    window->setFont(font);
  }
}

StudioWindow::StudioWindow(LumoraApp& app, QuitController& quit, StudioAccessibilityProfile profile, QWidget* parent)
    : QMainWindow(parent), app_(app) {
  setObjectName(QStringLiteral("studio"));
  setWindowTitle(QStringLiteral("Lumora"));
  setMinimumSize(minimumWidth, minimumHeight);
  resize(defaultWidth, defaultHeight);

  shell_ = new RootShell(app, this);
  setCentralWidget(shell_);

  auto* toolbar = new QToolBar(QStringLiteral("Studio"), this);
  toolbar->setObjectName(QStringLiteral("studio-toolbar"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->toggleViewAction()->setVisible(false);
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  toolbar->addWidget(shell_->laneStrip());
  addToolBar(Qt::TopToolBarArea, toolbar);

  auto* appMenu = menuBar()->addMenu(QStringLiteral("Lumora"));
  appMenu->setObjectName(QStringLiteral("application-menu"));
  settingsAction_ = appMenu->addAction(QStringLiteral("Settings…"));
  settingsAction_->setObjectName(QStringLiteral("application-menu-settings"));
  settingsAction_->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_Comma)));
  settingsAction_->setMenuRole(QAction::PreferencesRole);
  connect(settingsAction_, &QAction::triggered, this, [this] {
    auto* settings = settingsWindow();
    settings->show();
    settings->raise();
    settings->activateWindow();
  });
  appMenu->addSeparator();
  quitAction_ = appMenu->addAction(QStringLiteral("Quit Lumora"));
  quitAction_->setObjectName(QStringLiteral("application-menu-quit"));
  quitAction_->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_Q)));
  quitAction_->setMenuRole(QAction::QuitRole);
  connect(quitAction_, &QAction::triggered, &quit, &QuitController::requestQuit);

  auto* studioMenu = menuBar()->addMenu(QStringLiteral("Studio"));
  commands_ = new StudioCommands(app, shell_->changes(), studioMenu);

  quit.watchWindow(this);
  applyAccessibilityProfile(profile, this);
}

LumoraSettingsView* StudioWindow::settingsWindow() {
  if (!settings_) settings_ = new LumoraSettingsView(app_, this);
  return settings_;
}

}  // namespace Lumora

// The studio window driven offscreen: identifiers, sizes, the Studio menu in each lane, lane
// switching, alerts dismissed by the item they were shown for, and the quit protocol.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QUrl>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <map>
#include <memory>
#include <set>

#include "Lumora/LumoraApp.h"
#include "Lumora/LumoraSettingsView.h"
#include "Lumora/QuitController.h"
#include "Lumora/RootShell.h"
#include "Lumora/StudioCommands.h"
#include "Lumora/StudioNotifications.h"
#include "Lumora/StudioShell.h"
#include "Lumora/StudioWindow.h"
#include "LumoraCore/AsyncChannel.h"
#include "ShellTesting.h"

namespace {

using LumoraPresentation::PresentationItem;
using ShellTesting::FakeVideoStore;
using ShellTesting::settle;
using ShellTesting::waitUntil;

struct Studio {
  std::shared_ptr<FakeVideoStore> video = std::make_shared<FakeVideoStore>();
  std::unique_ptr<Lumora::LumoraApp> app;
  std::unique_ptr<Lumora::QuitController> quit;
  std::unique_ptr<Lumora::StudioWindow> window;
  int exits = 0;

  explicit Studio(Lumora::StudioAccessibilityProfile profile = {}) {
    ShellTesting::application();
    app = std::make_unique<Lumora::LumoraApp>(ShellTesting::mainExecutor(), Lumora::StudioCompositionParts{}, video);
    quit = std::make_unique<Lumora::QuitController>(app->appDelegate());
    quit->setExit([this](int) { ++exits; });
    window = std::make_unique<Lumora::StudioWindow>(*app, *quit, profile);
    window->show();
    settle();
  }
  ~Studio() {
    window.reset();
    quit.reset();
    settle();
  }
  template <class T = QWidget>
  T* find(const char* name) const {
    if (auto* w = window->findChild<T*>(QString::fromLatin1(name))) return w;
    return nullptr;
  }
  QMenu* studioMenu() const { return window->commands()->menu(); }
  Lumora::RootShell& shell() const { return *window->rootShell(); }
  void switchTo(Lumora::StudioLane lane) {
    shell().open(lane);
    ASSERT_TRUE(waitUntil([&] { return !app->navigation().openingLane(); }));
    settle();
  }
  void present(PresentationItem item) {
    app->store()->setPresentationItem(std::move(item));
    settle();
  }
};

Platform::UUID uuid() { return Platform::UUID::random(); }

TEST(StudioWindow, OpensAtItsDefaultSizeAndKeepsItsMinimum) {
  Studio s;
  EXPECT_EQ("studio", s.window->objectName().toStdString());
  EXPECT_EQ("Lumora", s.window->windowTitle().toStdString());
  EXPECT_EQ(QSize(1360, 860), s.window->size());
  EXPECT_EQ(QSize(900, 600), s.window->minimumSize());
  s.window->resize(400, 300);
  settle();
  EXPECT_GE(s.window->width(), 900);
  EXPECT_GE(s.window->height(), 600);
  EXPECT_EQ(320, s.find("studio-inspector-column")->width());
  EXPECT_EQ(160, s.find("studio-lane")->width());
}

TEST(StudioWindow, EveryIdentifierOfTheShellIsFound) {
  Studio s;
  for (const char* name : {"studio-root", "studio-lane", "studio-lane-images", "studio-lane-video",
                           "studio-lane-progress", "studio-inspector-column", "studio-inspector", "video-inspector",
                           "studio-shell", "history-sidebar", "studio-composer", "studio-canvas", "result-dock",
                           "video-shell", "video-status", "studio-toolbar"}) {
    EXPECT_NE(nullptr, s.find(name)) << name;
  }
  EXPECT_EQ("Studio lane", s.find("studio-lane")->accessibleName().toStdString());
  EXPECT_FALSE(s.find("studio-lane-progress")->isVisible());
  for (const char* name : {"application-menu-quit", "application-menu-settings", "studio-menu-generate",
                           "studio-menu-cancel", "studio-menu-expand-description"}) {
    EXPECT_NE(nullptr, s.window->findChild<QAction*>(QString::fromLatin1(name))) << name;
  }
  auto* settings = s.window->settingsWindow();
  settings->show();
  settle();
  EXPECT_EQ(QSize(560, 320), settings->size());
  for (const char* name : {"settings-images-pack-status", "settings-images-pack-install",
                           "settings-images-pack-install-import", "settings-images-pack-install-remove",
                           "settings-images-pack-install-status", "settings-h3-pack-install"}) {
    EXPECT_NE(nullptr, settings->findChild<QWidget*>(QString::fromLatin1(name))) << name;
  }
  settings->reject();
}

struct MenuShape {
  int buttons = 0;
  int dividers = 0;
  std::vector<std::string> titles;
};

MenuShape shape(QMenu* menu) {
  MenuShape m;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      ++m.dividers;
    } else {
      ++m.buttons;
      m.titles.push_back(a->text().toStdString());
    }
  }
  return m;
}

TEST(StudioCommands, TheMenuFollowsTheLane) {
  Studio s;
  auto picture = shape(s.studioMenu());
  EXPECT_EQ(14, picture.buttons);  // thirteen actions and the toggle
  EXPECT_EQ(4, picture.dividers);
  EXPECT_EQ((std::vector<std::string>{"Create", "Cancel", "Undo Delete", "Undo Use of Settings", "Show Images", "Fit",
                                      "100%", "Zoom In", "Zoom Out", "Copy", "Save Copy…", "Reveal in Finder", "Delete",
                                      "Expand Description"}),
            picture.titles);
  auto* undoDelete = s.window->findChild<QAction*>(QStringLiteral("studio-menu-undoDeletion"));
  ASSERT_NE(nullptr, undoDelete);
  EXPECT_TRUE(undoDelete->shortcut().isEmpty());
  EXPECT_EQ(QKeySequence(QStringLiteral("Ctrl+Return")),
            s.window->findChild<QAction*>(QStringLiteral("studio-menu-generate"))->shortcut());
  EXPECT_EQ(QKeySequence(Qt::Key_Escape), s.window->findChild<QAction*>(QStringLiteral("studio-menu-cancel"))->shortcut());
  EXPECT_EQ(QKeySequence(QStringLiteral("Ctrl+Alt+0")),
            s.window->findChild<QAction*>(QStringLiteral("studio-menu-actualSize"))->shortcut());

  s.switchTo(Lumora::StudioLane::video);
  auto video = shape(s.studioMenu());
  EXPECT_EQ(6, video.buttons);  // five and the toggle
  EXPECT_EQ(2, video.dividers);
  EXPECT_EQ((std::vector<std::string>{"Create", "Cancel", "Undo Enhancement", "Use Settings", "Save Copy…",
                                      "Expand Description"}),
            video.titles);
  auto* useSettings = s.window->findChild<QAction*>(QStringLiteral("video-menu-use-settings"));
  auto* exportVideo = s.window->findChild<QAction*>(QStringLiteral("video-menu-export"));
  ASSERT_TRUE(useSettings && exportVideo);
  EXPECT_FALSE(useSettings->isEnabled());
  EXPECT_EQ("Select a video.", useSettings->toolTip().toStdString());
  EXPECT_EQ("Select a video.", exportVideo->toolTip().toStdString());
  EXPECT_EQ(nullptr, s.window->findChild<QAction*>(QStringLiteral("studio-menu-generate")));
}

// Every key sequence reaches at most one enabled command of the window at a time.
void expectNoAmbiguousShortcut(QWidget* window) {
  std::map<QString, int> uses;
  for (QAction* a : window->findChildren<QAction*>()) {
    if (a->shortcut().isEmpty()) continue;
    ++uses[a->shortcut().toString()];
  }
  for (QShortcut* sc : window->findChildren<QShortcut*>()) ++uses[sc->key().toString()];
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (!b->shortcut().isEmpty()) ++uses[b->shortcut().toString()];
  }
  for (const auto& [keys, count] : uses) EXPECT_EQ(1, count) << keys.toStdString();
}

TEST(StudioCommands, NoShortcutIsBoundTwiceInEitherLane) {
  Studio s;
  expectNoAmbiguousShortcut(s.window.get());
  s.switchTo(Lumora::StudioLane::video);
  expectNoAmbiguousShortcut(s.window.get());
}

TEST(StudioCommands, UndoDraftTitleFollowsTheStore) {
  Studio s;
  auto* undoDraft = s.window->findChild<QAction*>(QStringLiteral("studio-menu-undoDraft"));
  ASSERT_NE(nullptr, undoDraft);
  EXPECT_EQ("Undo Use of Settings", undoDraft->text().toStdString());
  s.app->store()->setDraftUndoIsPictureChange(true);
  settle();
  EXPECT_EQ("Undo Picture Change", undoDraft->text().toStdString());
}

TEST(RootShell, SwitchesToTheVideoLaneAndBack) {
  Studio s;
  auto& navigation = s.app->navigation();
  EXPECT_EQ(Lumora::StudioLane::images, navigation.activeLane());
  auto* videoSegment = s.find<QToolButton>("studio-lane-video");
  ASSERT_NE(nullptr, videoSegment);
  videoSegment->click();
  settle();
  // The strip shows the opening lane at once; the lane switches once the engines are released.
  EXPECT_TRUE(videoSegment->isChecked());
  ASSERT_TRUE(waitUntil([&] { return navigation.activeLane() == Lumora::StudioLane::video; }));
  settle();
  EXPECT_FALSE(navigation.openingLane().has_value());
  EXPECT_TRUE(s.find("video-shell")->isVisible());
  EXPECT_TRUE(s.find("video-inspector")->isVisible());
  EXPECT_FALSE(s.find("studio-lane-progress")->isVisible());
  EXPECT_FALSE(s.app->store()->imageStudioIsActive());

  s.find<QToolButton>("studio-lane-images")->click();
  ASSERT_TRUE(waitUntil([&] { return navigation.activeLane() == Lumora::StudioLane::images; }));
  settle();
  EXPECT_TRUE(s.find("studio-shell")->isVisible());
  EXPECT_TRUE(s.app->store()->imageStudioIsActive());
  EXPECT_EQ(1, s.video->cancelCalls);
}

TEST(RootShell, ShowsTheOpeningRowWhileTheSwitchRuns) {
  Studio s;
  s.shell().open(Lumora::StudioLane::video);
  settle();
  // The switch awaits the store's background preparation first, so the row is visible now or
  // the switch has already ended; either way the row is gone at the end.
  if (s.app->navigation().openingLane()) {
    EXPECT_TRUE(s.find("studio-lane-progress")->isVisible());
    EXPECT_FALSE(s.find("studio-lane")->isEnabled());
  }
  ASSERT_TRUE(waitUntil([&] { return !s.app->navigation().openingLane(); }));
  settle();
  EXPECT_FALSE(s.find("studio-lane-progress")->isVisible());
}

TEST(RootShell, ABusyVideoStudioBlocksTheLaneStrip) {
  Studio s;
  s.video->busyFlag = true;
  s.video->notify();
  settle();
  EXPECT_FALSE(s.find("studio-lane")->isEnabled());
  s.shell().open(Lumora::StudioLane::video);
  settle();
  EXPECT_EQ(Lumora::StudioLane::images, s.app->navigation().activeLane());
  EXPECT_FALSE(s.app->navigation().openingLane().has_value());
}

TEST(RootShell, AFailedRetirementKeepsTheVideoLaneAndSaysWhy) {
  Studio s;
  s.switchTo(Lumora::StudioLane::video);
  s.video->cancelFailure = "The video engine did not stop.";
  s.switchTo(Lumora::StudioLane::images);
  EXPECT_EQ(Lumora::StudioLane::video, s.app->navigation().activeLane());
  EXPECT_EQ("The video engine did not stop.", s.video->failureText.value_or(""));
  EXPECT_TRUE(s.find("video-failure")->isVisible());
}

TEST(RootShell, AVideoStoreThatCannotLoadLeavesThePictureLane) {
  Studio s;
  s.video->loadSucceeds = false;
  s.video->cancelFailure = "Retire failed.";
  s.switchTo(Lumora::StudioLane::video);
  EXPECT_EQ(Lumora::StudioLane::images, s.app->navigation().activeLane());
  EXPECT_EQ("The video models could not be read.\nRetire failed.", s.video->failureText.value_or(""));
  EXPECT_TRUE(s.app->store()->imageStudioIsActive());
}

TEST(RootShell, AHandoffIsAcceptedOnceAndNeedsItsIdentifier) {
  Studio s;
  auto& center = Lumora::StudioNotifications::defaultCenter();
  const QString picture = QString::fromStdString((std::filesystem::temp_directory_path() / "handoff.png").string());
  {
    QFile f(picture);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n0000", 12);
  }
  const QString handoff = QString::fromStdString(Platform::UUID::random().uuidString());
  center.post(QStringLiteral("LumoraAnimateImageInVideo"), {{QStringLiteral("url"), QUrl::fromLocalFile(picture)}});
  settle();
  EXPECT_FALSE(s.app->navigation().openingLane().has_value());
  EXPECT_EQ(Lumora::StudioLane::images, s.app->navigation().activeLane());
  const QVariantMap info{{QStringLiteral("url"), QUrl::fromLocalFile(picture)}, {QStringLiteral("handoffID"), handoff}};
  center.post(QStringLiteral("LumoraAnimateImageInVideo"), info);
  ASSERT_TRUE(waitUntil([&] { return s.app->navigation().activeLane() == Lumora::StudioLane::video; }));
  center.post(QStringLiteral("LumoraAnimateImageInVideo"), info);
  settle();
  EXPECT_EQ(1, s.video->importCalls);
  QFile::remove(picture);
}

TEST(RootShell, AnAlertDismissesOnlyTheItemItWasShownFor) {
  Studio s;
  const auto first = uuid();
  s.present(PresentationItem{PresentationItem::Error{first, "Couldn’t Save Draft", "Disk full"}});
  QMessageBox* alert = s.shell().alert();
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ("studio-alert", alert->objectName().toStdString());
  EXPECT_EQ("Couldn’t Save Draft", alert->text().toStdString());
  auto* dismiss = alert->findChild<QPushButton*>(QStringLiteral("studio-alert-dismiss"));
  ASSERT_NE(nullptr, dismiss);

  // A newer item arrives before the old alert's button is pressed: the old alert goes away and
  // pressing its button would have cleared nothing.
  const auto second = uuid();
  s.present(PresentationItem{PresentationItem::Error{second, "Video", "Finish the current work."}});
  Lumora::dismissPresentation(*s.app->store(), first);
  ASSERT_TRUE(s.app->store()->presentationItem().has_value());
  EXPECT_EQ(second, s.app->store()->presentationItem()->id());
  QMessageBox* current = s.shell().alert();
  ASSERT_NE(nullptr, current);
  current->findChild<QPushButton*>(QStringLiteral("studio-alert-dismiss"))->click();
  settle();
  EXPECT_FALSE(s.app->store()->presentationItem().has_value());
}

TEST(RootShell, AConfirmationOffersMoveToTrashAndCancel) {
  Studio s;
  s.present(PresentationItem{PresentationItem::Confirmation{uuid(), LumoraPresentation::StudioActionID::deleteRecord,
                                                            "Delete Picture?", "The history entry is removed."}});
  QMessageBox* alert = s.shell().alert();
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ("Move to Trash", alert->findChild<QPushButton*>(QStringLiteral("studio-alert-confirm"))->text().toStdString());
  alert->findChild<QPushButton*>(QStringLiteral("studio-alert-cancel"))->click();
  settle();
  EXPECT_FALSE(s.app->store()->presentationItem().has_value());
}

TEST(RootShell, ErrorTextIsRedactedBeforeItShows) {
  Studio s;
  s.present(PresentationItem{PresentationItem::Error{uuid(), "FLUX", "Missing ~/Models/flux-klein4b/a.bin"}});
  ASSERT_NE(nullptr, s.shell().alert());
  EXPECT_EQ("Fast", s.shell().alert()->text().toStdString());
  EXPECT_EQ("Missing [Fast location]", s.shell().alert()->informativeText().toStdString());
}

TEST(StudioShell, ShowImagesShowsTheCollapsedSidebar) {
  Studio s;
  auto* shell = s.window->findChild<Lumora::StudioShell*>();
  ASSERT_NE(nullptr, shell);
  shell->setSidebarCollapsed(true);
  settle();
  EXPECT_FALSE(shell->sidebarVisible());
  Lumora::StudioNotifications::defaultCenter().post(QStringLiteral("LumoraStudioShowHistory"));
  settle();
  EXPECT_TRUE(shell->sidebarVisible());
  EXPECT_FALSE(s.find("result-dock")->isVisible());
  EXPECT_TRUE(s.find("studio-composer")->isVisible());
}

TEST(QuitProtocol, ClosingTheWindowReleasesTheEnginesThenQuits) {
  Studio s;
  s.window->close();
  ASSERT_TRUE(waitUntil([&] { return s.exits == 1; }));
  EXPECT_EQ(1, s.video->cancelCalls);
  EXPECT_EQ(1, s.quit->startedReleases());
}

TEST(QuitProtocol, AFailingReleaseKeepsTheProgramOpenWithItsAlert) {
  Studio s;
  s.video->cancelFailure = "The video engine at ~/Models/vuzedoz-h3/x did not stop.";
  s.window->quitAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return s.quit->failureAlert() != nullptr; }));
  QMessageBox* alert = s.quit->failureAlert();
  EXPECT_EQ("lumora-release-failure-alert", alert->objectName().toStdString());
  EXPECT_EQ("Lumora couldn’t stop its engines", alert->text().toStdString());
  EXPECT_EQ("Quit was cancelled.\n\nThe video engine at [Video location] did not stop.",
            alert->informativeText().toStdString());
  // A request while the alert shows starts nothing.
  s.window->quitAction()->trigger();
  settle();
  EXPECT_EQ(1, s.video->cancelCalls);
  alert->buttons().first()->click();
  ASSERT_TRUE(waitUntil([&] { return !s.app->appDelegate()->releaseInFlight(); }));
  EXPECT_EQ(0, s.exits);
  EXPECT_TRUE(s.window->isVisible());

  // The next quit runs a full release again, and now succeeds.
  s.video->cancelFailure.reset();
  s.window->quitAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return s.exits == 1; }));
  EXPECT_EQ(2, s.video->cancelCalls);
}

TEST(QuitProtocol, OpenDialogsAreRejectedWhenTheReleaseStarts) {
  Studio s;
  auto* settings = s.window->settingsWindow();
  settings->show();
  settle();
  ASSERT_TRUE(settings->isVisible());
  s.window->quitAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return s.exits == 1; }));
  EXPECT_FALSE(settings->isVisible());
  EXPECT_EQ(QDialog::Rejected, settings->result());
}

TEST(QuitProtocol, ALongReleaseIsLogged) {
  Studio s;
  std::vector<std::string> lines;
  s.quit->setLogSink([&](const std::string& line) { lines.push_back(line); });
  s.quit->setHangLogInterval(std::chrono::milliseconds(20));
  // The release waits until the test lets it go, long after the first hang line.
  LumoraCore::AsyncChannel<int> gate;
  s.app->appDelegate()->setReleaseEnginesOnTerminate([gate]() -> LumoraCore::Async<void> { co_await gate.next(); });
  s.window->quitAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return !lines.empty(); }));
  EXPECT_NE(std::string::npos, lines.front().find("still running"));
  gate.send(1);
  ASSERT_TRUE(waitUntil([&] { return s.exits == 1; }));
}

}  // namespace

#include "Lumora/StudioCommands.h"

#include <QAction>
#include <QMenu>

#include "Lumora/StudioChangeHub.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

using LumoraPresentation::StudioActionID;

namespace {

const char* const actionProperty = "lumoraStudioAction";
const char* const videoRoleProperty = "lumoraVideoRole";

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QKeySequence keySequence(const StudioShortcut& shortcut) {
  int key = 0;
  if (shortcut.key == "return") {
    key = Qt::Key_Return;
  } else if (shortcut.key == "escape") {
    key = Qt::Key_Escape;
  } else if (shortcut.key == "space") {
    key = Qt::Key_Space;
  } else if (!shortcut.key.empty()) {
    key = QKeySequence(QString::fromStdString(shortcut.key).left(1).toUpper())[0].key();
  }
  // Command is the platform's primary modifier (Control here); Control itself maps to Meta.
  Qt::KeyboardModifiers modifiers;
  for (auto modifier : shortcut.modifiers) {
    switch (modifier) {
      case ShortcutModifier::command: modifiers |= Qt::ControlModifier; break;
      case ShortcutModifier::option: modifiers |= Qt::AltModifier; break;
      case ShortcutModifier::shift: modifiers |= Qt::ShiftModifier; break;
      case ShortcutModifier::control: modifiers |= Qt::MetaModifier; break;
    }
  }
  return QKeySequence(QKeyCombination(modifiers, Qt::Key(key)));
}

StudioCommands::StudioCommands(LumoraApp& app, StudioChangeHub& changes, QMenu* menu)
    : QObject(menu), app_(app), menu_(menu) {
  menu_->setObjectName(QStringLiteral("studio-menu"));
  menu_->setTitle(QStringLiteral("Studio"));
  connect(&changes, &StudioChangeHub::changed, this, &StudioCommands::refresh);
  refresh();
}

std::optional<std::string> StudioCommands::videoCreateBlockReason(const MacVideoStore& video) {
  if (auto failure = video.retirementFailure()) return failure;
  if (auto reason = video.modelWorkUnavailableReason()) return reason;
  return video.createBlockReason();
}

QAction* StudioCommands::videoItem(const QString& title, const QString& identifier, std::function<void()> action) {
  auto* item = menu_->addAction(title);
  if (!identifier.isEmpty()) item->setObjectName(identifier);
  item->setProperty(videoRoleProperty, identifier);
  connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
  return item;
}

void StudioCommands::rebuild(StudioLane lane) {
  menu_->clear();  // deletes the previous lane's actions and with them their key equivalents
  builtFor_ = lane;
  auto store = app_.store();
  if (lane == StudioLane::video) {
    auto video = app_.video();
    auto* create = videoItem(QStringLiteral("Create"), QStringLiteral("video-menu-create"), [video] { video->generate(); });
    create->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_Return)));
    auto* cancel = videoItem(QStringLiteral("Cancel"), QStringLiteral("video-menu-cancel"),
                             [video] { video->cancelGeneration(); });
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    videoItem(QStringLiteral("Undo Enhancement"), QStringLiteral("video-menu-undo-enhancement"),
              [video] { video->undoLastEnhancement(); });
    menu_->addSeparator();
    videoItem(QStringLiteral("Use Settings"), QStringLiteral("video-menu-use-settings"), [video] {
      if (video->hasSelection()) video->restoreSelectedSettings();
    });
    videoItem(QStringLiteral("Save Copy…"), QStringLiteral("video-menu-export"), [video] { video->exportSelectedVideo(); });
  } else {
    const StudioActionID groups[][4] = {
        {StudioActionID::generate, StudioActionID::cancel, StudioActionID::undoDeletion, StudioActionID::undoDraft},
        {StudioActionID::showHistory, StudioActionID::showHistory, StudioActionID::showHistory, StudioActionID::showHistory},
        {StudioActionID::fit, StudioActionID::actualSize, StudioActionID::zoomIn, StudioActionID::zoomOut},
        {StudioActionID::copy, StudioActionID::exportCopy, StudioActionID::reveal, StudioActionID::deleteRecord}};
    for (int g = 0; g < 4; ++g) {
      if (g > 0) menu_->addSeparator();
      for (int i = 0; i < (g == 1 ? 1 : 4); ++i) {
        const StudioActionID id = groups[g][i];
        auto* item = menu_->addAction(QString());
        item->setObjectName(QStringLiteral("studio-menu-") + q(std::string(Platform::Json::rawValue(id))));
        item->setProperty(actionProperty, int(id));
        connect(item, &QAction::triggered, this, [this, id] {
          auto store = app_.store();
          if (auto main = store->mainExecutor()) LumoraCore::spawn(main, performStudioAction(store, id));
        });
      }
    }
  }
  menu_->addSeparator();
  auto* expand = menu_->addAction(QStringLiteral("Expand Description"));
  expand->setObjectName(QStringLiteral("studio-menu-expand-description"));
  expand->setCheckable(true);
  connect(expand, &QAction::toggled, this, [this](bool on) {
    auto store = app_.store();
    if (store->expansionEnabled() != on) store->setExpandBeforeGenerating(on);
  });
}

void StudioCommands::refresh() {
  const StudioLane lane = app_.navigation().activeLane();
  if (builtFor_ != lane) rebuild(lane);
  auto store = app_.store();
  const auto& video = *app_.video();
  for (QAction* item : menu_->actions()) {
    if (item->isSeparator()) continue;
    const QVariant id = item->property(actionProperty);
    if (id.isValid()) {
      const StudioAction action = StudioActionCatalog::action(StudioActionID(id.toInt()), *store);
      item->setText(q(action.title));
      item->setEnabled(action.isAvailable);
      if (action.id != StudioActionID::undoDeletion && action.shortcut) {
        const QKeySequence keys = keySequence(*action.shortcut);
        if (item->shortcut() != keys) item->setShortcut(keys);
      }
      item->setToolTip(action.unavailableReason ? q(redactedDiagnostic(*action.unavailableReason)) : QString());
      continue;
    }
    const QString role = item->property(videoRoleProperty).toString();
    std::optional<std::string> help;
    bool enabled = true;
    if (role == QLatin1String("video-menu-create")) {
      help = videoCreateBlockReason(video);
      enabled = !help;
      if (!help) help = "Create video";
    } else if (role == QLatin1String("video-menu-cancel")) {
      enabled = (video.busy() || video.isEnhancing()) && !video.cancelling();
    } else if (role == QLatin1String("video-menu-undo-enhancement")) {
      const auto block = video.generationBlockReason();
      enabled = !block && video.canUndoEnhancement();
      help = block ? *block : (video.canUndoEnhancement() ? "Undo video enhancement" : "No enhancement to undo.");
    } else if (role == QLatin1String("video-menu-use-settings")) {
      const auto block = video.generationBlockReason();
      enabled = video.hasSelection() && !block;
      help = block ? *block : (!video.hasSelection() ? "Select a video." : "Reuse this video's settings");
    } else if (role == QLatin1String("video-menu-export")) {
      const auto status = video.selectedMediaStatus();
      enabled = !status;
      help = status ? *status : "Export video";
    } else if (item->objectName() == QLatin1String("studio-menu-expand-description")) {
      QSignalBlocker quiet(item);
      item->setChecked(store->expansionEnabled());
      item->setEnabled(!store->cloudIsSelected() && store->imageStudioIsActive() &&
                       !store->imageWorkUnavailableReason());
      continue;
    }
    item->setEnabled(enabled);
    item->setToolTip(help ? q(redactedDiagnostic(*help)) : QString());
  }
  menu_->setToolTipsVisible(true);
}

}  // namespace Lumora

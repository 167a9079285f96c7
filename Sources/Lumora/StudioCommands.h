#pragma once
// The "Studio" menu. In the picture lane: thirteen catalogue actions in four groups, each enabled
// exactly when the catalogue says it is available; in the video lane: the five video items. Both
// end with the "Expand Description" toggle. Switching lanes swaps the whole item set, so no key
// equivalent is ever bound twice (Command-Return and Escape exist once per lane). The picture
// lane's "Undo Delete" carries no key equivalent.
#include <QKeySequence>
#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "Lumora/LumoraApp.h"
#include "Lumora/StudioActionCatalog.h"

class QAction;
class QMenu;

namespace Lumora {

class StudioChangeHub;

// The key sequence of a catalogue shortcut ("return", "escape", "space" or one character).
QKeySequence keySequence(const StudioShortcut& shortcut);

class StudioCommands final : public QObject {
  Q_OBJECT
 public:
  StudioCommands(LumoraApp& app, StudioChangeHub& changes, QMenu* menu);

  // Create's block reason in the video lane, or none.
  static std::optional<std::string> videoCreateBlockReason(const MacVideoStore& video);

  QMenu* menu() const { return menu_; }
  void refresh();

 private:
  void rebuild(StudioLane lane);
  QAction* videoItem(const QString& title, const QString& identifier, std::function<void()> action);

  LumoraApp& app_;
  QMenu* menu_;
  std::optional<StudioLane> builtFor_;
};

}  // namespace Lumora

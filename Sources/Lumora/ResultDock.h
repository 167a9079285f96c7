#pragma once
// The action bar of a selected picture result ("result-bar"): Save Copy, then the tools Use
// Settings, Use for Video and Upscale, then the "More actions" menu with Copy, Reveal in Finder,
// Hide Result and Delete. Catalogue actions run through the store; Delete always asks first.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumoraPresentation/StudioStore.h"

class QAction;
class QPushButton;
class QToolButton;

namespace Lumora {

class CatalogButton;

// Clears the selection, turns a completed job into idle and clears the feedback; deletes nothing.
void hideResult(LumoraPresentation::StudioStore& store);

class ResultDock final : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* upscaleHelp = "Create a 2× picture. Keep the original in history.";

  explicit ResultDock(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent = nullptr);
  void refresh();

 private:
  QAction* catalogEntry(LumoraPresentation::StudioActionID id, const char* identifier);
  void spawnAction(LumoraPresentation::StudioActionID id);

  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  QPushButton* save_ = nullptr;
  CatalogButton* restore_ = nullptr;
  QPushButton* animate_ = nullptr;
  CatalogButton* upscale_ = nullptr;
  QToolButton* more_ = nullptr;
  std::vector<std::pair<QAction*, LumoraPresentation::StudioActionID>> entries_;
};

}  // namespace Lumora

#pragma once
// The standard button for one studio action: the catalogue's title, enabled exactly when the
// action is available, the unavailable reason (redacted) as its help, else the title. At least
// 32 x 32; with `fillsWidth` it spans its container. It carries no keyboard shortcut of its own:
// shortcuts belong to the Studio menu, so none is ever bound twice.
#include <QPushButton>
#include <memory>

#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

class CatalogButton final : public QPushButton {
  Q_OBJECT
 public:
  CatalogButton(LumoraPresentation::StudioActionID action, std::shared_ptr<LumoraPresentation::StudioStore> store,
                QWidget* parent = nullptr, bool fillsWidth = false);
  LumoraPresentation::StudioActionID action() const { return action_; }
  void refresh();

 private:
  LumoraPresentation::StudioActionID action_;
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
};

}  // namespace Lumora

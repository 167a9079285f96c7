#pragma once
// The bar under a selected result: what the result can be used for, each button a studio action
// of the catalogue, plus hiding the result.
#include <QWidget>
#include <memory>
#include <vector>

#include "LumoraPresentation/StudioStore.h"

class QLabel;

namespace Lumora {

class CatalogButton;

class ResultDock final : public QWidget {
  Q_OBJECT
 public:
  explicit ResultDock(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent = nullptr);
  void refresh();

 private:
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  QLabel* summary_ = nullptr;
  std::vector<CatalogButton*> buttons_;
};

}  // namespace Lumora

#pragma once
// The picture lane's split view: the history sidebar in the leading column, and the composer or
// the canvas with the result dock under a selected result in the detail column. "Show Images"
// (the LumoraStudioShowHistory notification) shows both columns.
#include <QWidget>
#include <memory>

#include "LumoraPresentation/StudioStore.h"

class QLabel;
class QListWidget;
class QSplitter;
class QStackedWidget;

namespace Lumora {

class ResultDock;
class StudioChangeHub;

class StudioShell final : public QWidget {
  Q_OBJECT
 public:
  StudioShell(std::shared_ptr<LumoraPresentation::StudioStore> store, StudioChangeHub& changes,
              QWidget* parent = nullptr);

  bool sidebarVisible() const;
  void showAllColumns();
  void setSidebarCollapsed(bool collapsed);

 private:
  void refresh();

  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  QSplitter* split_ = nullptr;
  QListWidget* history_ = nullptr;
  QStackedWidget* work_ = nullptr;
  QWidget* composer_ = nullptr;
  QWidget* canvas_ = nullptr;
  QLabel* canvasPicture_ = nullptr;
  ResultDock* dock_ = nullptr;
};

}  // namespace Lumora

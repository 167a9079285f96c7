#include "Lumora/StudioShell.h"

#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Lumora/CatalogButton.h"
#include "Lumora/ResultDock.h"
#include "Lumora/StudioChangeHub.h"
#include "Lumora/StudioNotifications.h"
#include "Lumora/SystemDiagnosticPresentation.h"
#include "LumoraDomain/EditMode.h"

namespace Lumora {

StudioShell::StudioShell(std::shared_ptr<LumoraPresentation::StudioStore> store, StudioChangeHub& changes,
                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("studio-shell"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setObjectName(QStringLiteral("studio-split"));
  split_->setChildrenCollapsible(true);
  layout->addWidget(split_);

  history_ = new QListWidget(split_);
  history_->setObjectName(QStringLiteral("history-sidebar"));
  history_->setAccessibleName(QStringLiteral("History"));
  history_->setMinimumWidth(180);
  connect(history_, &QListWidget::currentRowChanged, this, [this](int row) {
    const auto& records = store_->history();
    if (row < 0 || row >= int(records.size())) return;
    if (store_->selectedRenderID() != records[std::size_t(row)].id) store_->setSelectedRenderID(records[std::size_t(row)].id);
  });

  auto* detail = new QWidget(split_);
  detail->setObjectName(QStringLiteral("studio-detail"));
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  work_ = new QStackedWidget(detail);
  composer_ = new QWidget(work_);
  composer_->setObjectName(QStringLiteral("studio-composer"));
  {
    auto* c = new QVBoxLayout(composer_);
    c->addStretch();
    auto* hint = new QLabel(QStringLiteral("Describe a picture in the inspector, then choose Create."), composer_);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    c->addWidget(hint);
    auto* create = new CatalogButton(LumoraPresentation::StudioActionID::generate, store_, composer_);
    c->addWidget(create, 0, Qt::AlignHCenter);
    c->addStretch();
    connect(&changes, &StudioChangeHub::changed, create, &CatalogButton::refresh);
  }
  canvas_ = new QWidget(work_);
  canvas_->setObjectName(QStringLiteral("studio-canvas"));
  {
    auto* c = new QVBoxLayout(canvas_);
    canvasPicture_ = new QLabel(canvas_);
    canvasPicture_->setObjectName(QStringLiteral("studio-canvas-picture"));
    canvasPicture_->setAlignment(Qt::AlignCenter);
    canvasPicture_->setMinimumSize(1, 1);
    c->addWidget(canvasPicture_);
  }
  work_->addWidget(composer_);
  work_->addWidget(canvas_);
  column->addWidget(work_, 1);
  dock_ = new ResultDock(store_, detail);
  column->addWidget(dock_);
  split_->addWidget(history_);
  split_->addWidget(detail);
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  split_->setSizes({260, 780});

  connect(&changes, &StudioChangeHub::changed, this, &StudioShell::refresh);
  connect(&StudioNotifications::defaultCenter(), &StudioNotifications::posted, this,
          [this](const QString& name, const QVariantMap&) {
            if (name == QLatin1String(StudioNotificationName::showHistory)) showAllColumns();
          });
  refresh();
}

bool StudioShell::sidebarVisible() const { return split_->sizes().value(0) > 0; }

void StudioShell::showAllColumns() {
  if (sidebarVisible()) return;
  split_->setSizes({260, std::max(1, width() - 260)});
}

void StudioShell::setSidebarCollapsed(bool collapsed) {
  if (collapsed) {
    split_->setSizes({0, std::max(1, width())});
  } else {
    showAllColumns();
  }
}

void StudioShell::refresh() {
  const auto& records = store_->history();
  if (history_->count() != int(records.size())) {
    history_->clear();
    for (const auto& record : records) {
      auto* item = new QListWidgetItem(QString::fromStdString(redactedDiagnostic(record.userDescription())), history_);
      item->setData(Qt::AccessibleTextRole, item->text());
    }
  }
  const auto selected = store_->selectedRecord();
  int selectedRow = -1;
  if (selected) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].id == selected->id) selectedRow = int(i);
    }
  }
  if (history_->currentRow() != selectedRow) {
    QSignalBlocker quiet(history_);
    history_->setCurrentRow(selectedRow);
  }
  const bool painting = !selected && store_->draft().editMode == LumoraDomain::EditMode::inpaint &&
                        store_->maskEditorVisible();
  work_->setCurrentWidget(selected || painting ? canvas_ : composer_);
  if (selected) {
    QPixmap picture(QString::fromStdString(selected->outputAsset.rawValue));
    canvasPicture_->setPixmap(picture);
    canvasPicture_->setText(picture.isNull() ? QStringLiteral("The saved picture is unavailable.") : QString());
  } else {
    canvasPicture_->clear();
  }
  dock_->setVisible(selected.has_value());
  dock_->refresh();
}

}  // namespace Lumora

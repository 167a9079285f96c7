#include "Lumora/CatalogButton.h"

#include "Lumora/StudioActionCatalog.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

CatalogButton::CatalogButton(LumoraPresentation::StudioActionID action,
                             std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent,
                             bool fillsWidth)
    : QPushButton(parent), action_(action), store_(std::move(store)) {
  setMinimumSize(fillsWidth ? 0 : 32, 32);
  setSizePolicy(fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);
  setObjectName(QStringLiteral("studio-action-") + QString::fromStdString(std::string(Platform::Json::rawValue(action))));
  connect(this, &QPushButton::clicked, this, [this] {
    if (auto main = store_->mainExecutor()) LumoraCore::spawn(main, performStudioAction(store_, action_));
  });
  refresh();
}

void CatalogButton::refresh() {
  const StudioAction a = StudioActionCatalog::action(action_, *store_);
  const QString title = QString::fromStdString(a.title);
  if (text() != title) setText(title);
  setAccessibleName(title);
  setEnabled(a.isAvailable);
  const QString tip = a.unavailableReason ? QString::fromStdString(redactedDiagnostic(*a.unavailableReason)) : title;
  setToolTip(tip);
  setAccessibleDescription(tip);
}

}  // namespace Lumora

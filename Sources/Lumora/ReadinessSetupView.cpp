#include "Lumora/ReadinessSetupView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumora/LumoraApp.h"
#include "Lumora/ModelPackInstallControls.h"
#include "Lumora/SystemDiagnosticPresentation.h"
#include "LumoraDomain/GoodHighRecipe.h"

namespace Lumora {

using LumoraDomain::ImageEngineKind;
using LumoraDomain::ReadinessFindingStatus;

std::string readinessTitle(const LumoraDomain::ModelReadinessReport& report, const LumoraDomain::GenerationDraft& draft) {
  if (report.isReady()) return "Ready";
  switch (draft.imageEngine) {
    case ImageEngineKind::fluxKlein4B: return "Fast";
    case ImageEngineKind::goodHigh: return draft.goodHighMode == LumoraDomain::GoodHighMode::turbo ? "Good" : "High";
    case ImageEngineKind::castoraVude: return "Classic";
    case ImageEngineKind::diri2:
      return draft.editMode == LumoraDomain::EditMode::none ? "Standard" : "Cloud (saved)";
  }
  return "Standard";
}

std::optional<LumoraDomain::ReadinessFinding> readinessProblem(const LumoraDomain::ModelReadinessReport& report) {
  for (const auto& finding : report.findings) {
    if (finding.status == ReadinessFindingStatus::missing || finding.status == ReadinessFindingStatus::incompatible ||
        finding.status == ReadinessFindingStatus::insufficient) {
      return finding;
    }
  }
  return std::nullopt;
}

ReadinessSetupView::ReadinessSetupView(std::shared_ptr<LumoraPresentation::StudioStore> store,
                                       LumoraDomain::ModelReadinessReport report, LumoraApp& app, bool busy,
                                       QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("readiness-setup"));
  setWindowTitle(QStringLiteral("Model Setup"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(sheetWidth);
  setMinimumHeight(sheetMinimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(24);

  const bool ready = report.isReady();
  auto* symbol = new QLabel(ready ? QStringLiteral("✔") : QStringLiteral("📦"), this);
  symbol->setObjectName(QStringLiteral("model-setup-symbol"));
  symbol->setAccessibleName(ready ? QStringLiteral("Ready") : QStringLiteral("Setup needed"));
  QFont symbolFont = symbol->font();
  symbolFont.setPointSize(38);
  symbolFont.setWeight(QFont::Light);
  symbol->setFont(symbolFont);
  if (ready) {
    QPalette green = symbol->palette();
    green.setColor(QPalette::WindowText, QColor(0x2e, 0xa0, 0x43));
    symbol->setPalette(green);
  }
  column->addWidget(symbol, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  auto* title = new QLabel(QString::fromStdString(readinessTitle(report, store->draft())), this);
  title->setObjectName(QStringLiteral("model-setup-title"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
  title->setFont(titleFont);
  title->setAccessibleName(title->text());
  texts->addWidget(title, 0, Qt::AlignHCenter);
  if (auto problem = readinessProblem(report)) {
    auto* detail = new QLabel(QString::fromStdString(redactedDiagnostic(problem->detail)), this);
    detail->setObjectName(QStringLiteral("model-setup-detail"));
    detail->setWordWrap(true);
    detail->setAlignment(Qt::AlignCenter);
    detail->setForegroundRole(QPalette::PlaceholderText);
    detail->setAccessibleName(detail->text());
    texts->addWidget(detail);
  }
  column->addLayout(texts);

  MacModelPackSetup* setup = &app.modelSetup();
  switch (store->draft().imageEngine) {
    case ImageEngineKind::diri2: setup = &app.modelSetup(); break;
    case ImageEngineKind::castoraVude: setup = &app.castoraSetup(); break;
    case ImageEngineKind::goodHigh: setup = &app.goodHighSetup(); break;
    case ImageEngineKind::fluxKlein4B: setup = &app.fluxSetup(); break;
  }
  column->addWidget(new ModelPackInstallControls(*setup, store, app.releaseImageEngines(), busy,
                                                 QStringLiteral("model-pack-install"), this));

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  auto* check = new QPushButton(QStringLiteral("Check"), this);
  check->setObjectName(QStringLiteral("model-pack-check"));
  check->setAutoDefault(false);
  connect(check, &QPushButton::clicked, this, [store] {
    if (auto main = store->mainExecutor()) {
      LumoraCore::spawn(main, [](std::shared_ptr<LumoraPresentation::StudioStore> store) -> LumoraCore::Async<void> {
        co_await store->refreshReadiness();
      }(store));
    }
  });
  auto* done = new QPushButton(QStringLiteral("Done"), this);
  done->setObjectName(QStringLiteral("model-pack-done"));
  connect(done, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects as well
  buttons->addStretch();
  buttons->addWidget(check);
  buttons->addWidget(done);
  buttons->addStretch();
  column->addLayout(buttons);
}

}  // namespace Lumora

#pragma once
// The sheet through which the user makes the selected picture model ready: whether it is ready,
// the first problem the readiness check found (redacted), the install controls of the one pack
// the draft's engine needs, "Check" and "Done" (Escape).
#include <QDialog>
#include <memory>
#include <optional>
#include <string>

#include "LumoraDomain/GenerationDraft.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

class LumoraApp;

// "Ready", or the label of the draft's picture model choice.
std::string readinessTitle(const LumoraDomain::ModelReadinessReport& report, const LumoraDomain::GenerationDraft& draft);
// The first finding that is missing, incompatible or insufficient, in report order.
std::optional<LumoraDomain::ReadinessFinding> readinessProblem(const LumoraDomain::ModelReadinessReport& report);

class ReadinessSetupView final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int sheetWidth = 520;
  static constexpr int sheetMinimumHeight = 360;

  ReadinessSetupView(std::shared_ptr<LumoraPresentation::StudioStore> store, LumoraDomain::ModelReadinessReport report,
                     LumoraApp& app, bool busy, QWidget* parent = nullptr);
};

}  // namespace Lumora

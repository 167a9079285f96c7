#pragma once
// The progress block of one job ("canvas-progress"): the phase line with the cancel control, then
// a bar with "n / m steps" while steps remain, else an indeterminate bar. `StudioGenerationProgress`
// is the reusable block; `GenerationStatusView` fills it from the picture studio's store.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "LumoraPresentation/StudioStore.h"

class QLabel;
class QProgressBar;

namespace Lumora {

class CatalogButton;

struct GenerationStatusValues {
  std::string phase;
  std::optional<std::pair<std::int64_t, std::int64_t>> steps;  // (completed, total)
  std::optional<std::string> detail;
  bool cancelling = false;
  bool operator==(const GenerationStatusValues&) const = default;
};

// What the block shows for the store's generation state and captured request.
GenerationStatusValues generationStatusValues(const LumoraPresentation::StudioStore& store);

class StudioGenerationProgress : public QWidget {
  Q_OBJECT
 public:
  // `cancel` becomes a child of the block.
  StudioGenerationProgress(QWidget* cancel, QWidget* parent = nullptr);
  void display(const GenerationStatusValues& values);

 private:
  QLabel* phase_ = nullptr;
  QWidget* cancel_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* count_ = nullptr;
};

class GenerationStatusView final : public StudioGenerationProgress {
  Q_OBJECT
 public:
  explicit GenerationStatusView(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent = nullptr);
  void refresh();

 private:
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  CatalogButton* cancelButton_ = nullptr;
};

}  // namespace Lumora

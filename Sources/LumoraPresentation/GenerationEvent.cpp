#include "LumoraPresentation/GenerationEvent.h"

#include <cmath>

namespace LumoraPresentation {

GenerationProgress::GenerationProgress(std::string phase, std::optional<double> fraction,
                                       std::optional<std::int64_t> currentStep,
                                       std::optional<std::int64_t> completedStep, std::optional<std::int64_t> totalSteps)
    : phase(std::move(phase)), currentStep(currentStep), completedStep(completedStep), totalSteps(totalSteps) {
  if (fraction) {
    double value = *fraction;
    if (std::isnan(value) || value < 0) value = 0;
    if (value > 1) value = 1;
    this->fraction = value;
  }
}

}  // namespace LumoraPresentation

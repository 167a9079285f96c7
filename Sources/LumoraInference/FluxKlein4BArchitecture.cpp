#include "LumoraInference/FluxKlein4BArchitecture.h"

namespace LumoraInference {

const FluxKlein4BArchitecture& FluxKlein4BArchitecture::klein4B() {
  static const FluxKlein4BArchitecture architecture{};
  return architecture;
}

}  // namespace LumoraInference

#include "LumoraInference/LumoraTextPrecondition.h"

#include <cstdio>
#include <cstdlib>

namespace LumoraInference {

void textPrecondition(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "Precondition failed: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace LumoraInference

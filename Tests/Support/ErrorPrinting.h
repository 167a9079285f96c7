#pragma once
// Lets GoogleTest print every error of the system by its sentence when an expectation fails
// (found through the base class's namespace for every derived error type).
#include <ostream>

#include "LumoraCore/Error.h"

namespace LumoraCore {
inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.what(); }
}  // namespace LumoraCore

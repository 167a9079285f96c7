#pragma once
#include <exception>
#include <string>

namespace Lumora {

// The sentence of a caught error: `what()` of a standard exception, else a fixed text.
std::string describe(const std::exception_ptr& error);

}  // namespace Lumora

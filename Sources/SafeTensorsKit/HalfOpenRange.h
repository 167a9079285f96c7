#pragma once
#include "Platform/Foundation/HalfOpenRange.h"

namespace SafeTensorsKit {

using Platform::HalfOpenRange;

}  // namespace SafeTensorsKit

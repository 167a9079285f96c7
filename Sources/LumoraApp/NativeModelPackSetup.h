#pragma once
// The setup of the standard engine's native model pack: a folder picker, a pack operation that
// installs into the native pack store, and the picked-folder rule. The expected manifest is
// loaded once, when the setup is made; a manifest that cannot be loaded makes every
// installation fail with that error.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "LumoraApp/MacModelPackSetup.h"
#include "LumoraApp/NativeModelPackLocator.h"

namespace Lumora {

// The name of the standard engine's native pack in the model library.
inline constexpr std::string_view nativeModelPackName = "2026-09-14-varerara-merge";

// Runs `work` on a new thread with its own stop source and waits for it, returning its result
// or rethrowing its error; a stop requested on `stop` is passed on to the work.
std::vector<std::string> runDetachedUserInitiated(const std::function<std::vector<std::string>(std::stop_token)>& work,
                                                  std::stop_token stop);

// Makes the setup from the artifact resolver's locator (none when the resolver has none).
MacModelPackSetup makeNativeModelPackSetup(const std::optional<NativeModelPackLocator>& locator);

}  // namespace Lumora

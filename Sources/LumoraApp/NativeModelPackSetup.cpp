#include "LumoraApp/NativeModelPackSetup.h"

#include <thread>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/NativeModelPackInstallation.h"

namespace Lumora {

namespace fs = std::filesystem;

std::vector<std::string> runDetachedUserInitiated(const std::function<std::vector<std::string>(std::stop_token)>& work,
                                                  std::stop_token stop) {
  std::vector<std::string> result;
  std::exception_ptr failure;
  {
    std::jthread worker([&](std::stop_token own) {
      try {
        result = work(own);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    std::stop_callback forward(stop, [&worker] { worker.request_stop(); });
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

MacModelPackSetup makeNativeModelPackSetup(const std::optional<NativeModelPackLocator>& locator) {
  const fs::path storeRoot = MacModelLibrary::directory(MacModelLibrary::Engine::diri2);
  struct Outcome {
    std::optional<NativeModelPackLocator::ExpectedManifest> expected;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  if (!locator) {
    outcome->failure = std::make_exception_ptr(NativeModelPackError::missingFile(std::string(NativeModelPackManifest::fileName)));
  } else {
    try {
      outcome->expected = locator->expectedManifest();
    } catch (...) {
      outcome->failure = std::current_exception();
    }
  }

  ModelPackInstaller installer = [outcome, storeRoot](const fs::path& source, const ModelPackInstallProgress& progress,
                                                      std::stop_token stop) {
    return runDetachedUserInitiated(
        [&](std::stop_token own) {
          if (outcome->failure) std::rethrow_exception(outcome->failure);
          NativeModelPackStore store(Platform::FileManager::defaultManager(), storeRoot);
          return installNativeModelPack(source, outcome->expected->manifest, store, progress, own).cleanupFailures;
        },
        stop);
  };

  MacModelPackSetup setup;
  setup.operation = std::make_unique<MacModelPackOperation>(MacModelPackOperation{
      MacModelDownloadKind::standard,
      MacModelPackLocation::library(MacModelLibrary::Engine::diri2, std::string(nativeModelPackName)), std::move(installer)});
  setup.packSource = [](const fs::path& picked) {
    const fs::path nested = picked / "ModelPack";
    if (itemAttributesIfPresent(nested / NativeModelPackManifest::fileName)) return nested;
    return picked;
  };
  return setup;
}

}  // namespace Lumora

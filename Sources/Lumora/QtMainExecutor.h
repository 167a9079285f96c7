#pragma once
// The main executor of the program: work posted from any thread runs as a queued call in the Qt
// event loop of the application object. Posting after the application object is gone drops it.
#include <QObject>
#include <QPointer>

#include "LumoraCore/Executor.h"

namespace Lumora {

class QtMainExecutor final : public LumoraCore::MainExecutor {
 public:
  // `context` lives on the UI thread (the application object).
  explicit QtMainExecutor(QObject* context) : context_(context) {}
  ~QtMainExecutor() override;
  void post(std::function<void()> work) override;

 private:
  QPointer<QObject> context_;
};

}  // namespace Lumora

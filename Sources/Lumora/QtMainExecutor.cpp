#include "Lumora/QtMainExecutor.h"

#include <QMetaObject>

namespace Lumora {

QtMainExecutor::~QtMainExecutor() { destroyTasks(); }

void QtMainExecutor::post(std::function<void()> work) {
  QObject* context = context_.data();
  if (!context) return;
  QMetaObject::invokeMethod(context, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace Lumora

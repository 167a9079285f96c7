#pragma once
// In-process notifications between views that share no state: a name and a small map of user
// information, no sender object. Posted and delivered on the UI thread.
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace Lumora {

namespace StudioNotificationName {
inline constexpr const char* animateImageInVideo = "LumoraAnimateImageInVideo";
inline constexpr const char* switchToImageStudio = "LumoraSwitchToImageStudio";
inline constexpr const char* openCloudAccount = "LumoraOpenCloudAccount";
inline constexpr const char* showHistory = "LumoraStudioShowHistory";
}  // namespace StudioNotificationName

class StudioNotifications final : public QObject {
  Q_OBJECT
 public:
  // The process-wide centre; created on first use on the UI thread.
  static StudioNotifications& defaultCenter();
  void post(const QString& name, const QVariantMap& userInfo = {}) { emit posted(name, userInfo); }

 signals:
  void posted(const QString& name, const QVariantMap& userInfo);
};

}  // namespace Lumora

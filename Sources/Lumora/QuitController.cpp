#include "Lumora/QuitController.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>

#include "LumoraCore/AsyncChannel.h"
#include "Platform/Log/Log.h"

namespace Lumora {

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("Lumora", "Termination");
  return log;
}

int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

class QuitController::Host final : public LumoraAppDelegate::Application {
 public:
  explicit Host(QuitController* owner) : owner_(owner) {}
  void replyToApplicationShouldTerminate(bool shouldTerminate) override {
    if (owner_) owner_->reply(shouldTerminate);
  }
  void releaseStarted() override {
    if (owner_) owner_->releaseStarted();
  }
  LumoraCore::Async<void> showReleaseFailureAlert(std::string message, std::string informativeText) override {
    if (!owner_) co_return;
    LumoraCore::AsyncChannel<bool> dismissed;
    auto* alert = new QMessageBox(QMessageBox::Critical, QStringLiteral("Lumora"), QString::fromStdString(message),
                                  QMessageBox::NoButton);
    alert->setObjectName(QuitController::alertObjectName);
    alert->setInformativeText(QString::fromStdString(informativeText));
    alert->addButton(QString::fromUtf8(LumoraAppDelegate::alertButton), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setAccessibleName(QString::fromStdString(message));
    QObject::connect(alert, &QDialog::finished, alert, [dismissed] {
      dismissed.send(true);
      dismissed.finish();
    });
    owner_->alert_ = alert;
    alert->open();
    co_await dismissed.next();
  }
  QPointer<QuitController> owner_;
};

QuitController::QuitController(std::shared_ptr<LumoraAppDelegate> delegate, QObject* parent)
    : QObject(parent), delegate_(std::move(delegate)), host_(std::make_shared<Host>(this)) {
  exit_ = [](int code) { QCoreApplication::exit(code); };
  hangTimer_.setInterval(30'000);
  connect(&hangTimer_, &QTimer::timeout, this, [this] {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - releaseStart_).count();
    log("Lumora engine release on terminate still running after " + std::to_string(seconds) + " s");
  });
}

QuitController::~QuitController() {
  host_->owner_ = nullptr;
  if (signalNotifier_) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
  }
}

void QuitController::watchWindow(QWidget* window) { window->installEventFilter(this); }

void QuitController::listenForTerminationSignals() {
  if (signalNotifier_) return;
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger().error("Termination signals cannot be watched: pipe2 failed ({})", errno);
    return;
  }
  signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    logger().notice("Termination signal received; quitting after the engines are released");
    requestQuit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool QuitController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched->isWidgetType()) {
    event->ignore();
    requestQuit();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void QuitController::requestQuit() {
  const bool wasInFlight = delegate_->releaseInFlight();
  const auto answer = delegate_->applicationShouldTerminate(host_);
  if (answer == LumoraAppDelegate::TerminateReply::now) {
    emit quitConfirmed();
    exit_(0);
    return;
  }
  if (!wasInFlight) ++startedReleases_;
}

void QuitController::releaseStarted() {
  // Dialogs are answered "no" now: nothing they would start may begin while engines go away.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialog->reject();
  }
  releaseStart_ = std::chrono::steady_clock::now();
  hangTimer_.start();
}

void QuitController::reply(bool shouldTerminate) {
  hangTimer_.stop();
  if (shouldTerminate) {
    emit quitConfirmed();
    exit_(0);
  } else {
    emit quitCancelled();
  }
}

void QuitController::log(const std::string& line) {
  if (logSink_) logSink_(line);
  logger().notice("{}", line);
}

}  // namespace Lumora

#include "Lumora/ModelPackInstallControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

std::string displayName(MacModelDownloadKind kind) {
  switch (kind) {
    case MacModelDownloadKind::standard: return "Standard";
    case MacModelDownloadKind::imageLane: return "Good and High";
    case MacModelDownloadKind::flux: return "Fast";
    case MacModelDownloadKind::castora: return "Classic";
    case MacModelDownloadKind::video: return "Video";
  }
  return "Model";
}

ModelPackInstallControls::ModelPackInstallControls(MacModelPackSetup& setup,
                                                   std::shared_ptr<LumoraPresentation::StudioStore> store,
                                                   ReleaseImageEngines releaseImageEngines, bool busy,
                                                   const QString& identifier, QWidget* parent)
    : QWidget(parent),
      setup_(setup),
      store_(std::move(store)),
      releaseImageEngines_(std::move(releaseImageEngines)),
      busy_(busy) {
  setObjectName(identifier + QStringLiteral("-controls"));
  const QString name = setup_.operation ? QString::fromStdString(displayName(setup_.operation->kind)) : QString();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  auto* title = new QLabel(name, this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  texts->addWidget(title);
  status_ = new QLabel(this);
  status_->setObjectName(identifier + QStringLiteral("-status"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(status_);
  row->addLayout(texts, 1);

  locate_ = new QPushButton(QStringLiteral("Locate"), this);
  locate_->setObjectName(identifier + QStringLiteral("-import"));
  locate_->setAccessibleName(QStringLiteral("Locate ") + name + QStringLiteral(" pack folder"));
  locate_->setToolTip(QStringLiteral("Locate model folder"));
  row->addWidget(locate_);
  primary_ = new QPushButton(QStringLiteral("Download"), this);
  primary_->setObjectName(identifier);
  primary_->setAccessibleName(QStringLiteral("Download"));
  row->addWidget(primary_);
  remove_ = new QPushButton(QStringLiteral("Delete"), this);
  remove_->setObjectName(identifier + QStringLiteral("-remove"));
  remove_->setAccessibleName(QStringLiteral("Delete"));
  remove_->setToolTip(QStringLiteral("Delete model"));
  row->addWidget(remove_);
  refresh();
}

void ModelPackInstallControls::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  refresh();
}

void ModelPackInstallControls::refresh() {
  // Downloads, folder installs and removal run through the pack operation, which this version
  // does not drive from the window yet: the controls say so instead of pretending to work.
  const QString status = QString::fromStdString(
      redactedDiagnostic(setup_.operation ? "Installing packs from the window is not available in this version of Lumora."
                                          : "This pack cannot be installed here."));
  status_->setText(status);
  status_->setAccessibleName(status);
  locate_->setEnabled(false);
  primary_->setEnabled(false);
  remove_->setEnabled(false);
  setEnabled(!busy_);
}

}  // namespace Lumora

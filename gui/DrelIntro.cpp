// Introduction page of the volumetric-check wizard.
#include "DrelIntro.h"

#include <QIcon>
#include <QAbstractButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "DrelWizard.h"

namespace tovik::lt {

// Sets an object name only when none was given. The page is a read-only block of rich text with
// the wizard's watermark and banner pictures.
DrelIntro::DrelIntro(QWidget* parent) : QWizardPage(parent), parent_(parent) {
  if (objectName().isEmpty()) setObjectName("DrelIntroClass");
  resize(800, 360);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setWindowIcon(QIcon(":/imgs/tovik_logo"));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName("vboxLayout");
  layout->setSpacing(6);
  layout->setContentsMargins(11, 11, 11, 11);
  text_ = new QTextEdit(this);
  text_->setObjectName("textEdit");
  text_->setFrameShadow(QFrame::Raised);
  text_->setReadOnly(true);
  text_->setHtml(
      "<p><span style=\"font-size:16pt; color:#000000;\">" +
      tr("During the Full DREL process, you are going to place the SMR at four different "
         "positions, A, B, C and D. This wizard will guide you through the procedure. Please "
         "follow the instructions for the exact location of these points.") +
      "</span></p>");
  layout->addWidget(text_);
  setTitle(tr("Full DREL Introduction"));
  setPixmap(QWizard::WatermarkPixmap, QPixmap(":/drel/drel_0"));
  setPixmap(QWizard::BannerPixmap, QPixmap(":/drel/banner"));
}

DrelIntro::~DrelIntro() = default;

// On showing, this compares the shown page with the last page the wizard recorded. For example, a
// step back from position A (id 1) to this page (id 0) finds 0 < 1 and cancels the check. Any
// other arrival shows Cancel again. The shown page is recorded before the comparison acts, so the
// next page judges its own arrival against this one.
void DrelIntro::setVisible(bool visible) {
  QWizardPage::setVisible(visible);
  if (!visible) return;
  auto* drel = dynamic_cast<DrelWizard*>(wizard());
  if (!drel) return;
  const int current = drel->currentId();
  const int last = drel->GetLastPageId();
  drel->SetLastPageId(current);
  if (current < last) {
    // Back from position A: the check ends.
    drel->button(QWizard::CancelButton)->click();
  } else {
    drel->setOption(QWizard::NoCancelButton, false);
  }
}

// Records this page as the last one before the wizard moves on, so the next page sees a larger id
// and does not treat its arrival as a step back. The next page is always id 1.
int DrelIntro::nextId() const {
  if (auto* drel = dynamic_cast<DrelWizard*>(wizard())) drel->SetLastPageId(drel->currentId());
  return 1;
}

}  // namespace tovik::lt

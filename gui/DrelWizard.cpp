// The volumetric-check wizard.
#include "DrelWizard.h"

#include <QAbstractButton>
#include <QIcon>
#include <QKeyEvent>
#include <QPushButton>

#include "DrelIntro.h"
#include "DrelPositionPage.h"
#include "DrelResult.h"

namespace tovik::lt {

DrelWizard::DrelWizard(SeekcamDeviceAccess* facade, QWidget* parent)
    : QWizard(parent), facade_(facade), parent_(parent) {
  intro_ = new DrelIntro(parent_);
  positions_[0] = new DrelPosA(facade_, parent_);
  positions_[1] = new DrelPosB(facade_, parent_);
  positions_[2] = new DrelPosC(facade_, parent_);
  positions_[3] = new DrelPosD(facade_, parent_);
  result_ = new DrelResult(facade_, parent_);
  setPage(0, intro_);
  for (int i = 0; i < 4; ++i) setPage(i + 1, positions_[i]);
  setPage(5, result_);
  setStartId(0);
  setWizardStyle(QWizard::ModernStyle);
  setTitleFormat(Qt::RichText);
  setWindowTitle(tr("Full DREL Wizard"));
  setWindowIcon(QIcon(":/imgs/tovik_logo"));
  setButtonText(QWizard::CustomButton1, tr("Pick"));
  setOption(QWizard::NoBackButtonOnLastPage, true);
  setOption(QWizard::NoBackButtonOnStartPage, true);
  setButtonText(QWizard::BackButton, tr("Abort"));
  setButtonText(QWizard::NextButton, tr("Next >"));
  setButtonText(QWizard::CancelButton, tr("Cancel"));
  resize(800, 600);
  records_.assign(4, DrelMeasurement{});
  DisarmButtons();
  // The wizard makes its Finish button the default on the last page; taken back at every step.
  connect(this, &QWizard::currentIdChanged, this, [this] { DisarmButtons(); });
}

void DrelWizard::DisarmButtons() {
  for (const WizardButton which : {BackButton, FinishButton, CancelButton, CustomButton1,
                                   CustomButton2, CustomButton3, CommitButton}) {
    if (auto* push = qobject_cast<QPushButton*>(button(which))) {
      push->setAutoDefault(false);
      push->setDefault(false);
    }
  }
}

void DrelWizard::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWizard::keyPressEvent(event);
    return;
  }
  QAbstractButton* next = button(NextButton);
  if (next->isVisible() && next->isEnabled()) next->click();
  event->accept();
}

DrelWizard::~DrelWizard() {
  // A page's task-status callback must not outlive the page.
  if (task_callback_registered_) facade_->RemoveTaskStatusCallbackFunction();
  // The pages are the wizard's children; Qt deletes them with it.
}

void DrelWizard::accept() {
  result_->SaveNotes();
  facade_->Home(SmrSize::OnePointFiveInch);
  QWizard::accept();
}

void DrelWizard::reject() {
  result_->SaveNotes();
  facade_->AbortProcedure();
  QWizard::reject();
}

}  // namespace tovik::lt

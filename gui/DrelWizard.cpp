// The volumetric-check wizard.
#include "DrelWizard.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "DeviceCommandWorker.h"
#include "DrelIntro.h"
#include "DrelPositionPage.h"
#include "DrelResult.h"

namespace tovik::lt {

DrelWizard::DrelWizard(SeekcamDeviceAccess* facade, QWidget* parent)
    : QWizard(parent), facade_(facade), parent_(parent) {
  commands_ = new DeviceCommandWorker(this);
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
  // "Abort" steps back, which ends the check; the question comes before the step, so that a
  // check the operator keeps stays on its page.
  QAbstractButton* abort = button(BackButton);
  disconnect(abort, SIGNAL(clicked()), this, SLOT(back()));
  connect(abort, &QAbstractButton::clicked, this,
          [this] { EndCheckAfterAsking([this] { back(); }); });
}

void DrelWizard::StoreRecord(int index, const DrelMeasurement& record) {
  if (index < 0 || index >= 4) return;
  records_[static_cast<std::size_t>(index)] = record;
  measured_[index] = true;
}

bool DrelWizard::WouldDiscardMeasurements() const {
  const int id = currentId();
  // The result page's dump keeps the readings, but nothing lets the operator write a result to
  // the tracker once the wizard has gone.
  if (id == 5) return !result_->IsWritten();
  if (id < 1 || id > 4) return false;
  for (const bool measured : measured_) {
    if (measured) return true;
  }
  return false;
}

void DrelWizard::EndCheckAfterAsking(const std::function<void()>& end) {
  if (!WouldDiscardMeasurements()) {
    end();
    return;
  }
  if (question_) return;
  // Opened, not run in an event loop of its own: the pages behind it go on checking, and a
  // wizard deleted meanwhile takes the question with it.
  const QString text = currentId() == 5
                           ? tr("The result has not been written to the tracker and will be "
                                "discarded. Do you want to end the Full DREL check?")
                           : tr("The positions measured so far will be discarded. Do you want "
                                "to end the Full DREL check?");
  question_ = new QMessageBox(QMessageBox::Question, tr("TOVIK Laser Tracker DREL Calibration"),
                              text, QMessageBox::Yes | QMessageBox::No, this);
  question_->setDefaultButton(QMessageBox::No);
  question_->setEscapeButton(QMessageBox::No);
  connect(question_, &QMessageBox::finished, this, [this, end](int answer) {
    question_->deleteLater();
    question_ = nullptr;
    if (answer == QMessageBox::Yes) end();
  });
  question_->open();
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
  if (event->matches(QKeySequence::Cancel)) {
    // A key pressed this easily by mistake must not cost the operator measured positions.
    EndCheckAfterAsking([this] { reject(); });
    event->accept();
    return;
  }
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWizard::keyPressEvent(event);
    return;
  }
  QAbstractButton* next = button(NextButton);
  if (next->isVisible() && next->isEnabled()) next->click();
  event->accept();
}

void DrelWizard::closeEvent(QCloseEvent* event) {
  // Only the operator's close box asks: the host's close and the result page's own closing end
  // the window as they always did.
  if (event->spontaneous() && isVisible() && WouldDiscardMeasurements()) {
    event->ignore();
    EndCheckAfterAsking([this] { reject(); });
    return;
  }
  QWizard::closeEvent(event);
}

DrelWizard::~DrelWizard() {
  // The calls queued (an abort on closing) are made and a running one waited for; their ends,
  // which reach the pages, are dropped.
  commands_->Stop();
  // A page's task-status callback must not outlive the page; a newer wizard's stays.
  if (task_callback_registered_ && facade_) facade_->RemoveTaskStatusCallbackFunction(this);
  // The pages are the wizard's children; Qt deletes them with it.
}

void DrelWizard::Detach() {
  // The worker's calls use the facade: they have ended once this returns.
  commands_->Stop();
  if (!facade_) return;
  if (task_callback_registered_) facade_->RemoveTaskStatusCallbackFunction(this);
  for (DrelPositionPage* page : positions_) page->Detach();
  result_->Detach();
  facade_ = nullptr;
}

void DrelWizard::accept() {
  result_->SaveNotes();
  commands_->Run([facade = facade_] { return facade->Home(SmrSize::OnePointFiveInch); });
  QWizard::accept();
}

void DrelWizard::reject() {
  result_->SaveNotes();
  commands_->Run([facade = facade_] { return facade->AbortProcedure(); });
  QWizard::reject();
}

}  // namespace tovik::lt

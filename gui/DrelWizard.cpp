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
#include "FacadeCore.h"
#include "ModalGuard.h"

namespace tovik::lt {

DrelWizard::DrelWizard(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : QWizard(parent), facade_(std::move(facade)), parent_(parent) {
  commands_ = new DeviceCommandWorker(this, facade_.get());
  // Until its closing call has been made: a facade that goes first makes it in its stead.
  facade_->WizardOwesAbort();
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
  const QString title = tr("TOVIK Laser Tracker DREL Calibration");
  // Held, so that what the question says stays true while it is open: the write waiting behind
  // other calls goes only if the operator keeps the check.
  bool held = false;
  if (currentId() == 5 && result_->IsWriting()) {
    held = result_->HoldWaitingWrite();
    if (!held) {
      // Under way: it can no longer be taken back, so nothing is offered for discarding.
      question_ = new QMessageBox(QMessageBox::Information, title,
                                  tr("The result is being written to the tracker. Wait for the "
                                     "write to end."),
                                  QMessageBox::Ok, this);
      write_notice_ = true;
      connect(question_, &QMessageBox::finished, this, [this] {
        question_->deleteLater();
        question_ = nullptr;
        write_notice_ = false;
      });
      question_->open();
      return;
    }
  }
  // Opened, not run in an event loop of its own: the pages behind it go on checking, and a
  // wizard deleted meanwhile takes the question with it.
  const QString text = currentId() == 5
                           ? tr("The result has not been written to the tracker and will be "
                                "discarded. Do you want to end the Full DREL check?")
                           : tr("The positions measured so far will be discarded. Do you want "
                                "to end the Full DREL check?");
  question_ = new QMessageBox(QMessageBox::Question, title, text,
                              QMessageBox::Yes | QMessageBox::No, this);
  question_->setDefaultButton(QMessageBox::No);
  question_->setEscapeButton(QMessageBox::No);
  connect(question_, &QMessageBox::finished, this, [this, end, held](int answer) {
    question_->deleteLater();
    question_ = nullptr;
    if (answer == QMessageBox::Yes) {
      if (held) result_->DropHeldWrite();
      end();
    } else if (held) {
      // A question closed because the wizard goes ends the check as well.
      if (ModalGuard::IsGoing(this)) {
        result_->DropHeldWrite();
      } else {
        result_->ResumeHeldWrite();
      }
    }
  });
  question_->open();
}

void DrelWizard::WriteHasEnded() {
  if (!question_ || !write_notice_) return;
  // Closed as its OK would close it; the save question or the write's error box follows.
  question_->accept();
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
  // The calls queued (an abort on closing) are still made, on the worker's thread and without
  // waiting for them here; their ends, which would reach the pages, are dropped.
  commands_->Stop();
  // A page's task-status callback must not outlive the page; a newer wizard's stays.
  if (task_callback_registered_ && facade_) facade_->RemoveTaskStatusCallbackFunction(this);
  // The pages are the wizard's children; Qt deletes them with it.
}

void DrelWizard::Detach() {
  // The facade is going: its destructor waits for the call under way and drops the rest
  // (DeviceCommandWorker::FinishCallsOf); no end reaches this window any more.
  commands_->Stop();
  if (!facade_) return;
  if (task_callback_registered_) facade_->RemoveTaskStatusCallbackFunction(this);
  for (DrelPositionPage* page : positions_) page->Detach();
  result_->Detach();
  facade_ = nullptr;
}

void DrelWizard::accept() {
  result_->SaveNotes();
  CloseOnDevice([](FacadeCore& facade) { return facade.Home(SmrSize::OnePointFiveInch); });
  QWizard::accept();
}

void DrelWizard::reject() {
  result_->SaveNotes();
  CloseOnDevice([](FacadeCore& facade) { return facade.AbortMeasurement(); });
  QWizard::reject();
}

void DrelWizard::CloseOnDevice(ErrorType (*call)(FacadeCore&)) {
  if (!facade_) return;
  const bool owed = !closing_queued_;
  closing_queued_ = true;
  commands_->RunAtClose([facade = facade_, call, owed] {
    const ErrorType result = call(*facade);
    if (owed) facade->WizardClosingDone();
    return result;
  });
}

}  // namespace tovik::lt

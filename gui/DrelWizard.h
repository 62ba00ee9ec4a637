// The volumetric-check wizard: introduction, positions A to D, result.
#pragma once

#include <QWizard>
#include <functional>
#include <memory>
#include <vector>

#include "SeekcamDeviceAccess.h"

class QMessageBox;

namespace tovik::lt {

class DeviceCommandWorker;
class FacadeCore;
class DrelIntro;
class DrelPositionPage;
class DrelResult;

// Leads the operator through the four positions, forward only; a step back aborts the device's
// procedure and cancels. accept (the result page's "Cancel") homes the tracker; reject (Cancel,
// the close box, a step back) aborts the procedure. Once a position is measured, the operator's
// ways of ending the check on a position page (Escape, the close box, "Abort") ask first, and so
// do Escape and the close box on the result page while its result is not written; the question's
// default and its Escape keep the check going. While the result is being written they do not
// offer to discard it. The wizard's device calls that may wait for the
// tracker (the pages' too) run on its worker, one after another.
// Thread: the GUI thread.
class DrelWizard : public QWizard {
 public:
  // The page ids: the introduction, positions A to D, the result.
  static constexpr int kResultPageId = 5;

  DrelWizard(std::shared_ptr<FacadeCore> facade, QWidget* parent);
  ~DrelWizard() override;

  void accept() override;
  void reject() override;

 protected:
  // Enter and Return only ever press Next: every other button of the wizard moves the tracker
  // ("Pick", "Abort", "Cancel", which homes it on the result page) or writes to it. Escape ends
  // the check as "Abort" does, asking first when measured positions would be lost.
  void keyPressEvent(QKeyEvent* event) override;
  // The window system's close box asks first (see the class); a close by the program does not.
  void closeEvent(QCloseEvent* event) override;

 public:
  int GetLastPageId() const { return last_page_id_; }
  void SetLastPageId(int id) { last_page_id_ = id; }

  // One record a position, A to D.
  std::vector<DrelMeasurement>& Records() { return records_; }
  // A position page's measured record (index 0 to 3 for A to D).
  void StoreRecord(int index, const DrelMeasurement& record);
  // True when ending the check now would discard measured positions: a position page is shown
  // and at least one position has been measured, or the result page is shown and its result has
  // not been written to the tracker.
  bool WouldDiscardMeasurements() const;
  // The result page's write has ended: a notice that it is being written goes.
  void WriteHasEnded();
  // A page registered a task-status callback with the facade; the destructor clears it.
  void NoteTaskCallbackRegistered() { task_callback_registered_ = true; }

  // Lets go of the facade, which has gone or is going while the wizard may stay a little longer
  // (a box of it still waits beneath the caller): its calls end without it, its pages tick no
  // more, and nothing it does afterwards reaches the facade. Never waits for the device.
  void Detach();

  // Runs the wizard's and its pages' device calls off the GUI thread; stopped before the pages go.
  DeviceCommandWorker* Commands() const { return commands_; }

  DrelPositionPage* PositionPage(int index) const { return positions_[index]; }
  DrelResult* ResultPage() const { return result_; }

 private:
  // Takes the default and auto-default roles from every button but Next.
  void DisarmButtons();
  // Queues the wizard's closing call on the device (the abort, or the accept's homing); the first
  // one pays what the wizard owes the facade (see FacadeCore::WizardOwesAbort).
  void CloseOnDevice(ErrorType (*call)(FacadeCore&));
  // Runs `end` at once when nothing measured would be lost, else once the operator has answered
  // Yes to the question (shown without waiting for it; one at a time). A write of the result
  // that waits behind other calls is held while the question is open, and sent only when the
  // operator keeps the check; one under way is not offered for discarding: a notice says that
  // the result is being written, and the check goes on.
  void EndCheckAfterAsking(const std::function<void()>& end);

  std::shared_ptr<FacadeCore> facade_;  // shared with the calls; null once detached
  QWidget* parent_;
  DeviceCommandWorker* commands_ = nullptr;
  DrelIntro* intro_ = nullptr;
  DrelPositionPage* positions_[4] = {};
  DrelResult* result_ = nullptr;
  std::vector<DrelMeasurement> records_;
  bool measured_[4] = {};
  QMessageBox* question_ = nullptr;  // the open question or notice, a child of the wizard
  bool write_notice_ = false;        // question_ is the notice that the result is being written
  int last_page_id_ = -1;
  bool task_callback_registered_ = false;
  bool closing_queued_ = false;  // CloseOnDevice was called
};

}  // namespace tovik::lt

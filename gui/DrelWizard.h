// The volumetric-check wizard: introduction, positions A to D, result.
#pragma once

#include <QWizard>
#include <vector>

#include "SeekcamDeviceAccess.h"

namespace tovik::lt {

class DrelIntro;
class DrelPositionPage;
class DrelResult;

// Leads the operator through the four positions, forward only; a step back aborts the device's
// procedure and cancels. accept (the result page's "Cancel") homes the tracker; reject (Cancel,
// the close box, a step back) aborts the procedure.
// Thread: the GUI thread.
class DrelWizard : public QWizard {
 public:
  DrelWizard(SeekcamDeviceAccess* facade, QWidget* parent);
  ~DrelWizard() override;

  void accept() override;
  void reject() override;

 protected:
  // Enter and Return only ever press Next: every other button of the wizard moves the tracker
  // ("Pick", "Abort", "Cancel", which homes it on the result page) or writes to it.
  void keyPressEvent(QKeyEvent* event) override;

 public:
  int GetLastPageId() const { return last_page_id_; }
  void SetLastPageId(int id) { last_page_id_ = id; }

  // One record a position, A to D.
  std::vector<DrelMeasurement>& Records() { return records_; }
  // A page registered a task-status callback with the facade; the destructor clears it.
  void NoteTaskCallbackRegistered() { task_callback_registered_ = true; }

  DrelPositionPage* PositionPage(int index) const { return positions_[index]; }
  DrelResult* ResultPage() const { return result_; }

 private:
  // Takes the default and auto-default roles from every button but Next.
  void DisarmButtons();

  SeekcamDeviceAccess* facade_;
  QWidget* parent_;
  DrelIntro* intro_ = nullptr;
  DrelPositionPage* positions_[4] = {};
  DrelResult* result_ = nullptr;
  std::vector<DrelMeasurement> records_;
  int last_page_id_ = -1;
  bool task_callback_registered_ = false;
};

}  // namespace tovik::lt

// Result page of the volumetric-check wizard: the computed parameters, the data dump and the
// report.
#pragma once

#include <QString>
#include <QWizardPage>
#include <array>
#include <cstdint>
#include <memory>

#include "SeekcamDeviceAccess.h"

class QGroupBox;
class QTextDocument;
class QTextEdit;

namespace tovik::lt {

class FacadeCore;

// The parameters of one check and the two intermediate squareness values the dump shows.
struct DrelComputation {
  DrelParameters parameters;
  float squareness_c = 0.0f;
  float squareness_d = 0.0f;
};

// The geometric parameters from the four positions' records (A to D): offsets and distances in
// millimetres, deviations and squareness in degrees, slopes per degree.
DrelComputation ComputeDrel(const std::array<DrelMeasurement, 4>& records);

// True when every one of the eight parameters is a finite number.
bool IsUsable(const DrelParameters& parameters);

// Page 5: shows the verdict, writes the parameters to the tracker on "Finish/Update" and saves the
// report. Files go to the process's current directory; each is rewritten whole through a temporary
// file beside it, so a failure never leaves a half-written file.
// Thread: the GUI thread.
class DrelResult : public QWizardPage {
  Q_OBJECT

 public:
  DrelResult(std::shared_ptr<FacadeCore> facade, QWidget* parent);
  ~DrelResult() override;

  void setVisible(bool visible) override;
  bool validatePage() override;

  DrelParameters ComputeDrelParameters();
  int BuildReportHtml();
  // Appends the operator's notes (the "Add Notes" box) to "DrelDataDump.log", once for each
  // showing of the page and only when there are any; the wizard calls it when it closes.
  void SaveNotes();
  // Lets go of the facade, which is about to go (see DrelWizard::Detach).
  void Detach() { facade_.reset(); }

  // Inspection for tests.
  const DrelParameters& Parameters() const { return parameters_; }
  const QString& Report() const { return report_; }
  QString Verdict() const;
  QTextEdit* Notes() const { return notes_; }
  // The report as the PDF prints it.
  void MakeReportDocument(QTextDocument& document) const;
  bool IsValid() const { return valid_; }
  // True once "Finish/Update" has written this showing's result to the tracker.
  bool IsWritten() const { return written_; }
  // True from "Finish/Update" until the write's end, also while the write is held.
  bool IsWriting() const { return writing_; }
  // Takes back a write that waits on the worker behind other calls and has not started: true, and
  // it is not sent unless ResumeHeldWrite gives it again. False when no write waits (none asked
  // for, or one under way, which runs to its end).
  bool HoldWaitingWrite();
  // Gives the held write to the worker again (the operator kept the result).
  void ResumeHeldWrite();
  // Forgets the held write: it is never sent.
  void DropHeldWrite();

 private slots:
  void on_CustomBtn_clicked(int which);

 private:
  // Appends `text` to `file_name`; on failure a warning box names the file and the reason.
  void AppendToFile(const QString& file_name, const QByteArray& text);
  void WritePdf(const QString& file_name);
  // Gives the write of this showing's result to the wizard's worker.
  void StartWrite();
  // The end of the write to the tracker: its box, or the report and the closing.
  void WriteEnded(ErrorType code);
  // "Finish/Update" and "Cancel" (which homes the tracker) while the write runs or not.
  void SetWriteButtonsEnabled(bool enabled);

  QWidget* parent_;
  int status_ = 0;
  std::shared_ptr<FacadeCore> facade_;  // null once detached
  DrelParameters parameters_;
  QString report_;
  bool valid_ = false;
  bool written_ = false;
  bool writing_ = false;
  bool write_held_ = false;             // taken back from the worker, not sent
  std::uint64_t write_call_ = 0;        // the write's number on the worker
  bool notes_pending_ = false;  // shown, and the notes not yet in the dump
  QTextEdit* result_message_ = nullptr;
  QGroupBox* notes_group_ = nullptr;
  QTextEdit* notes_ = nullptr;
};

}  // namespace tovik::lt

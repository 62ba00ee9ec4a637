// Result page of the volumetric-check wizard: the computed parameters, the data dump and the
// report.
#include "DrelResult.h"

#include <QIcon>
#include <QAbstractButton>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QMessageBox>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "AngleDifference.h"

#include "DeviceCommandWorker.h"
#include "DrelWizard.h"
#include "ErrorNames.h"
#include "FacadeCore.h"
#include "ModalGuard.h"

namespace tovik::lt {

namespace {

// Relative name: the dump lands in the process's current directory, receives one block for each
// showing of the page, and receives one more block from SaveNotes when there are notes.
const char kDumpFile[] = "DrelDataDump.log";
const char kReportFile[] = "DRELReport.html";
const char kBoxTitle[] = "TOVIK Laser Tracker DREL Calibration";
const char kGoodText[] = "The DREL is good. You can safely apply the result to PRM files.";
constexpr int kPdfResolution = 72;
const char kFinishedPicture[] = ":/drel/drel_datacollectionfinish";
const char kInvalidText[] = "The DREL result is not valid. Repeat the check.";

float Rad(float x) {
  return static_cast<float>(static_cast<double>(x) * 3.141592653589793 / 180.0);
}
float Deg(float x) {
  return static_cast<float>(static_cast<double>(x) * 180.0 / 3.141592653589793);
}

// Uses "%g", which keeps at most six significant digits in the dump: 0.1234567f prints as
// "0.123457" and 1e-7f prints as "1e-07".
std::string General(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  return text;
}

// Right-aligned in a field nine characters wide, padded with spaces: 1.5 with 3 decimals becomes "
// 1.500".
QString Cell(float value, int decimals) {
  return QString("%1").arg(static_cast<double>(value), 9, 'f', decimals).toHtmlEscaped();
}

}  // namespace

// Positions A and B have no limit on one side of their distance band; their two distances make the
// divisor k that turns angle differences into lengths. C and D then yield the squareness.
DrelComputation ComputeDrel(const std::array<DrelMeasurement, 4>& m) {
  const DrelMeasurement& a = m[0];
  const DrelMeasurement& b = m[1];
  const DrelMeasurement& c = m[2];
  const DrelMeasurement& d = m[3];
  // The two-face measurement reports azimuths cut at +-180: a position on the seam reads about
  // 179.99 in one face and -179.99 in the other, which are 0.02 apart, not 359.98.
  const auto split = [](const DrelMeasurement& pos) {
    return static_cast<float>(common::WrappedDifference(pos.frontsight_az, pos.backsight_az));
  };
  DrelComputation out;
  DrelParameters& p = out.parameters;
  // Example: with A at 2000 and B at 5000, k = 0.0005 - 0.0002 = 0.0003. If the two distances are
  // equal, k is 0, and every parameter that depends on it turns non-finite, which IsUsable
  // rejects.
  const float k = 1.0f / a.frontsight_distance - 1.0f / b.frontsight_distance;
  // Example: split(a) - split(b) = 0.01 deg gives half 0.005 deg, which is 8.727e-5 rad; dividing
  // by k = 0.0003 gives a t_offset of about 0.291.
  p.t_offset = Rad(0.5f * (split(a) - split(b))) / k;
  p.z_offset =
      (Rad(0.5f * ((a.frontsight_el - a.backsight_el) - (b.frontsight_el - b.backsight_el))) / k) *
      -1.0f;
  // B's half split, less the angle the T offset subtends at B's frontsight distance.
  p.t_deviation = 0.5f * split(b) - Deg(p.t_offset / b.frontsight_distance);
  p.z_deviation =
      Deg(p.z_offset / b.frontsight_distance) + 0.5f * (b.frontsight_el - b.backsight_el);
  // Applied once for each face, with that face's own elevation and distance. At an elevation of 0
  // the sine is 0, so the estimate is non-finite.
  const auto estimate = [&p, &split](const DrelMeasurement& pos, float e, float dist) {
    return (0.5f * split(pos) * std::cos(Rad(e)) - Deg(p.t_offset / dist) - p.t_deviation) /
           std::sin(Rad(e));
  };
  out.squareness_c = (estimate(c, c.backsight_el, c.backsight_distance) +
                      estimate(c, c.frontsight_el, c.frontsight_distance)) *
                     0.5f;
  out.squareness_d = (estimate(d, d.backsight_el, d.backsight_distance) +
                      estimate(d, d.frontsight_el, d.frontsight_distance)) *
                     0.5f;
  p.squareness = (out.squareness_d + out.squareness_c) * 0.5f;
  // Divides by the frontsight elevation in degrees, so a position at an elevation of 0 makes the
  // slope non-finite.
  p.slope_c = (out.squareness_c - p.squareness) / c.frontsight_el;
  p.slope_d = (out.squareness_d - p.squareness) / d.frontsight_el;
  // Averages half the backsight-minus-frontsight distance at A and at B. Example: 0.4 at A and 0.6
  // at B give (0.2 + 0.3) / 2 = 0.25.
  p.tv_distance = ((b.backsight_distance - b.frontsight_distance) * 0.5f +
                   (a.backsight_distance - a.frontsight_distance) * 0.5f) *
                  0.5f;
  return out;
}

// NaN and both infinities fail. The squareness values for C and D are not in DrelParameters, so
// they are not checked here.
bool IsUsable(const DrelParameters& p) {
  for (float value : {p.t_offset, p.z_offset, p.tv_distance, p.t_deviation, p.z_deviation,
                      p.squareness, p.slope_c, p.slope_d}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// The good verdict set here is only the starting text; each showing replaces it through
// setVisible.
DrelResult::DrelResult(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : QWizardPage(parent), parent_(parent), facade_(std::move(facade)) {
  if (objectName().isEmpty()) setObjectName("DrelResultClass");
  resize(800, 360);
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  setWindowIcon(QIcon(":/imgs/tovik_logo"));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName("verticalLayout_2");
  layout->setSpacing(6);
  layout->setContentsMargins(11, 11, 11, 11);
  result_message_ = new QTextEdit(this);
  result_message_->setObjectName("resultMsg");
  result_message_->setReadOnly(true);
  result_message_->setMaximumSize(16777215, 200);
  result_message_->setFrameShadow(QFrame::Raised);
  result_message_->setHtml(
      QString("<p><span style=\"font-size:18pt; color:#000000;\">%1</span></p>")
          .arg(tr(kGoodText)));
  layout->addWidget(result_message_);
  notes_group_ = new QGroupBox(tr("Add Notes"), this);
  notes_group_->setObjectName("grpAddNotes");
  notes_group_->setMinimumSize(0, 100);
  notes_group_->setMaximumSize(16777215, 100);
  QFont bold = notes_group_->font();
  bold.setWeight(75);
  notes_group_->setFont(bold);
  auto* notes_layout = new QVBoxLayout(notes_group_);
  notes_layout->setObjectName("verticalLayout");
  notes_layout->setSpacing(6);
  notes_layout->setContentsMargins(11, 11, 11, 11);
  notes_ = new QTextEdit(notes_group_);
  notes_->setObjectName("addNotes");
  notes_layout->addWidget(notes_);
  layout->addWidget(notes_group_);
  setTitle(tr("Full DREL Result"));
  setPixmap(QWizard::WatermarkPixmap, QPixmap(kFinishedPicture));
  setPixmap(QWizard::BannerPixmap, QPixmap(":/drel/banner"));
}

DrelResult::~DrelResult() = default;

bool DrelResult::validatePage() { return QWizardPage::validatePage(); }

QString DrelResult::Verdict() const { return result_message_->toPlainText().trimmed(); }

// Every showing recomputes the result, appends a new block to the dump and clears written_.
// Returning to the page therefore adds another dump block and requires another write.
void DrelResult::setVisible(bool visible) {
  QWizardPage::setVisible(visible);
  if (!visible) return;
  QWizard* owner = wizard();
  if (!owner) return;
  // Cleared before the computation, so the page shows no remark while the result is unknown; it is
  // set again below to match valid_.
  status_ = 0;
  notes_pending_ = true;
  written_ = false;
  parameters_ = ComputeDrelParameters();
  valid_ = IsUsable(parameters_);
  // The "finished" strip only under a result that can be applied.
  setPixmap(QWizard::WatermarkPixmap,
            QPixmap(valid_ ? kFinishedPicture : ":/drel/drel_datacollectioninvalid"));
  owner->setOption(QWizard::NoCancelButton, true);
  // A result that is not a number must never reach the tracker: no "Finish/Update" then.
  owner->setOption(QWizard::HaveCustomButton1, valid_);
  setButtonText(QWizard::CustomButton1, tr("Finish/Update"));
  setButtonText(QWizard::FinishButton, tr("Cancel"));
  // setVisible runs on every showing. Without UniqueConnection the slot would be connected again
  // each time and would run once per connection for each press.
  connect(owner, SIGNAL(customButtonClicked(int)), this, SLOT(on_CustomBtn_clicked(int)),
          Qt::UniqueConnection);
  QFont font("helvetica", 18);
  font.setStyleHint(QFont::SansSerif);
  result_message_->setFont(font);
  result_message_->setHtml(
      QString("<font color=black>%1</font>").arg(tr(valid_ ? kGoodText : kInvalidText) + "\r\n"));
  status_ = valid_ ? 1 : 0;
}

// Records missing because the page is outside a DrelWizard, or because there are fewer than four,
// stay zero. With zero distances, 1/0 - 1/0 is inf - inf, which is NaN, so the result is judged
// not usable.
DrelParameters DrelResult::ComputeDrelParameters() {
  std::array<DrelMeasurement, 4> records{};
  if (auto* drel = dynamic_cast<DrelWizard*>(wizard())) {
    for (std::size_t i = 0; i < 4 && i < drel->Records().size(); ++i)
      records[i] = drel->Records()[i];
  }
  const DrelComputation computed = ComputeDrel(records);
  const DrelParameters& p = computed.parameters;
  // A rule of 52 dashes, followed by the local time in ISO form, opens each block.
  std::string dump(52, '-');
  dump += "\n" + QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() + "\n";
  for (int n = 0; n < 4; ++n) {
    const DrelMeasurement& r = records[static_cast<std::size_t>(n)];
    // Positions are numbered 1 to 4 in the dump, not 0 to 3 or A to D.
    dump += "position: " + std::to_string(n + 1) + "\n";
    dump += "Frontsight spherical: " + General(r.frontsight_az) + ", " + General(r.frontsight_el) +
            ", " + General(r.frontsight_distance) + "\n";
    dump += "Backsight spherical: " + General(r.backsight_az) + ", " + General(r.backsight_el) +
            ", " + General(r.backsight_distance) + "\n";
  }
  dump += "Drel parameters: \n";
  // This order is the dump's own; Squareness C and Squareness D come from the computation rather
  // than the parameters.
  const std::pair<const char*, float> lines[] = {{"T-offset: ", p.t_offset},
                                                 {"Z-offset: ", p.z_offset},
                                                 {"T-deviation: ", p.t_deviation},
                                                 {"Z-deviation: ", p.z_deviation},
                                                 {"Squareness: ", p.squareness},
                                                 {"T-V Distance: ", p.tv_distance},
                                                 {"Squareness C: ", computed.squareness_c},
                                                 {"Squareness D: ", computed.squareness_d},
                                                 {"Slope C: ", p.slope_c},
                                                 {"Slope D: ", p.slope_d}};
  for (const auto& line : lines) dump += std::string(line.first) + General(line.second) + "\n";
  // Written even when the result is not usable, so that the readings of a failed check are kept.
  AppendToFile(kDumpFile, QByteArray::fromStdString(dump));
  return p;
}

void DrelResult::SaveNotes() {
  // Runs only once for each showing, even if the wizard both accepts and rejects.
  if (!notes_pending_) return;
  notes_pending_ = false;
  const QString notes = notes_->toPlainText().trimmed();
  if (notes.isEmpty()) return;
  // One "Notes: " line for each line typed, under the check's block the page wrote when shown.
  QString lines;
  // Trimming removes only outer blank lines. "a\n\nb" becomes "Notes: a", "Notes: " and "Notes:
  // b".
  for (const QString& line : notes.split('\n')) lines += "Notes: " + line + "\n";
  AppendToFile(kDumpFile, lines.toUtf8());
}

// Appends to report_ instead of replacing it, and always returns 1. Each fragment carries its own
// html and body tags, all concatenated into one document.
int DrelResult::BuildReportHtml() {
  const QDateTime now = QDateTime::currentDateTime();
  // "h:m:s ap" drops leading zeros, so five past nine in the morning reads like "9:5:0 am".
  const QString date_line =
      QString("%1 on %2")
          .arg(now.time().toString("h:m:s ap"), now.date().toString(Qt::TextDate))
          .toHtmlEscaped();
  QString r;
  r += "\r\n";
  r += tr("<html><body><b>Operation : Full DREL</b></body></html>");
  r += "\r\n";
  r += "\r\n";
  r += tr("<html><body><b>Done at : </b>") + date_line + "</body></html>";
  r += QString("<html><body><table border=\"1\"><tr><th>T-Axis Offset(mm)</th><td>") +
       Cell(parameters_.t_offset, 3) + "</td></tr>";
  r += "<tr><th>Z-Axis Offset(mm)</th><td>" + Cell(parameters_.z_offset, 3) + "</td></tr>";
  r += "<tr><th>T-Axis Beam Deviation(deg)</th><td>" + Cell(parameters_.t_deviation, 4) +
       "</td></tr>";
  r += "<tr><th>Z-Axis Beam Deviation(deg)</th><td>" + Cell(parameters_.z_deviation, 4) +
       "</td></tr>";
  r += "<tr><th>Squareness(deg)</th><td>" + Cell(parameters_.squareness, 4) + "</td></tr>";
  r += "<tr><th>T-V Distance(mm)</th><td>" + Cell(parameters_.tv_distance, 3) + "</td></tr>";
  r += "</table></body></html>";
  // status_ is 1 only for a usable result, so the remark appears only under that verdict.
  if (status_ == 1) {
    r += tr("<html><body><b>Remark:</b></body></html>") + tr(kGoodText) + "\r\n";
  }
  const QString notes = notes_->toPlainText().trimmed();
  if (!notes.isEmpty()) {
    // The operator's own text: escaped so that it shows as typed and cannot break the report.
    r += tr("<html><body><b>Notes:</b></body></html>");
    r += "<html><body>" + notes.toHtmlEscaped().replace('\n', "<br>") + "</body></html>\r\n";
  }
  r += "<html><body><br><br></br></br></body></html>";
  report_ += r;
  return 1;
}

void DrelResult::on_CustomBtn_clicked(int which) {
  // Ignores the other custom buttons, an unusable result, a second press while a write runs and a
  // detached page.
  if (which != QWizard::CustomButton1 || !valid_ || writing_ || !facade_) return;
  if (!dynamic_cast<DrelWizard*>(wizard())) {
    // A page outside a wizard (never in use) has no worker: the write runs on this thread.
    ErrorType code = facade_->SetDrelParameters(parameters_);
    if (code == ErrorType::Success) code = facade_->WriteDrelParameters();
    WriteEnded(code);
    return;
  }
  StartWrite();
}

void DrelResult::StartWrite() {
  auto* drel = dynamic_cast<DrelWizard*>(wizard());
  if (!drel || !facade_) return;
  // The call captures its own copy of the facade pointer and of the parameters, so it needs
  // nothing from the page. A later showing that recomputes parameters_ leaves a queued write
  // unchanged.
  const auto write = [facade = facade_, parameters = parameters_] {
    ErrorType code = facade->SetDrelParameters(parameters);
    if (code == ErrorType::Success) code = facade->WriteDrelParameters();
    return code;
  };
  // The write waits for the tracker on the wizard's worker; meanwhile neither it nor "Cancel"
  // may be pressed.
  writing_ = true;
  SetWriteButtonsEnabled(false);
  // The third argument receives the call's number on the worker, which HoldWaitingWrite needs. If
  // the call was not queued, no end arrives, so the buttons are restored here.
  const bool queued = drel->Commands()->Run(
      write,
      [this](ErrorType code) {
        writing_ = false;
        SetWriteButtonsEnabled(true);
        // The notice that the result is being written has said all it had to.
        if (auto* owner = dynamic_cast<DrelWizard*>(wizard())) owner->WriteHasEnded();
        WriteEnded(code);
      },
      &write_call_);
  if (!queued) {
    writing_ = false;
    SetWriteButtonsEnabled(true);
  }
}

bool DrelResult::HoldWaitingWrite() {
  auto* drel = dynamic_cast<DrelWizard*>(wizard());
  // Withdraw is reached only when a write is pending, none is already held and the page is in a
  // wizard. It fails for a call that has already started, and that call then runs to its end.
  if (!writing_ || write_held_ || !drel || !drel->Commands()->Withdraw(write_call_)) return false;
  write_held_ = true;
  return true;
}

// StartWrite queues the call again, sending the same parameters_ under a new call number.
void DrelResult::ResumeHeldWrite() {
  if (!write_held_) return;
  write_held_ = false;
  StartWrite();
}

// writing_ is cleared here as well, because no end will arrive for a call that was withdrawn.
void DrelResult::DropHeldWrite() {
  if (!write_held_) return;
  write_held_ = false;
  writing_ = false;
  SetWriteButtonsEnabled(true);
}

// A page outside a wizard has no buttons to change.
void DrelResult::SetWriteButtonsEnabled(bool enabled) {
  if (!wizard()) return;
  wizard()->button(QWizard::CustomButton1)->setEnabled(enabled);
  wizard()->button(QWizard::FinishButton)->setEnabled(enabled);
}

void DrelResult::WriteEnded(ErrorType code) {
  // The end handler has already re-enabled both buttons, so the operator can press again.
  if (code != ErrorType::Success) {
    // The page stays; a further press tries again.
    if (!facade_) return;
    ShowErrorBox(this, *facade_, kBoxTitle, tr("The result could not be written to the tracker."),
                 tr("DREL write error: (%1)").arg(QString::fromLatin1(ErrorTypeName(code))), code);
    return;
  }
  // The report grows with each successful write, because BuildReportHtml appends rather than
  // replaces.
  written_ = true;
  BuildReportHtml();
  report_ += "\r\n";
  report_ += tr("<html><body><b>PRM file was updated with full DREL result</b></body></html>");
  report_ += "\r\n";
  report_ += "<html><body><br><br></br></br></body></html>";
  // The operator may have ended the check while the write waited: no question for a closed wizard.
  if (wizard() && !wizard()->isVisible()) return;

  QMessageBox question(QMessageBox::Question, kBoxTitle,
                       "Do you want to save the report before closing?",
                       QMessageBox::Yes | QMessageBox::No, this);
  question.setDefaultButton(QMessageBox::Yes);
  question.setEscapeButton(QMessageBox::No);
  if (ModalGuard::Ask(question) == QMessageBox::Yes) {
    const QString proposed =
        "DRELReport_" + QDateTime::currentDateTime().toString("yyyy_MM_dd_hh mm_ss") + ".pdf";
    // The HTML report is appended even when the file dialog is cancelled; only the PDF is skipped
    // then.
    const QString chosen = AskSaveFileName(this, tr("Save DREL Report"), proposed, "*.pdf");
    AppendToFile(kReportFile, report_.toUtf8());
    if (!chosen.isEmpty()) WritePdf(chosen);
  }
  // This close is not spontaneous, so the wizard's closeEvent lets it through without asking.
  if (wizard()) wizard()->close();
}

// Reads the whole file and writes old plus new through QSaveFile. A missing file is created
// holding only the new text. A file that cannot be read gets a warning and nothing is written.
void DrelResult::AppendToFile(const QString& file_name, const QByteArray& text) {
  QByteArray content;
  QString reason;
  QFile existing(file_name);
  if (existing.exists()) {
    // A file that cannot be read is left as it is rather than replaced by the new text alone.
    if (!existing.open(QIODevice::ReadOnly)) {
      reason = existing.errorString();
    } else {
      content = existing.readAll();
      existing.close();
    }
  }
  if (reason.isEmpty()) {
    content += text;
    QSaveFile file(file_name);
    // A short write counts as a failure. A QSaveFile that is not committed leaves the existing
    // file unchanged.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
      reason = file.errorString();
    }
  }
  if (!reason.isEmpty()) {
    RunMessageBox(this, QMessageBox::Warning, kBoxTitle,
                  tr("The file %1 could not be written: %2")
                      .arg(QFileInfo(file_name).absoluteFilePath(), reason));
  }
}

// Setting the font strategy before setHtml means the document's text uses it.
void DrelResult::MakeReportDocument(QTextDocument& document) const {
  // Ligatures would put one glyph for "ff" or "fi" into the PDF, and a search for "Offset" or
  // "files" in it would find nothing.
  QFont font = document.defaultFont();
  font.setStyleStrategy(QFont::PreferNoShaping);
  document.setDefaultFont(font);
  document.setHtml(report_);
}

void DrelResult::WritePdf(const QString& file_name) {
  // Written through a save file: a failure leaves no partial PDF, and a new file gets the
  // permissions of the user's umask like the HTML report and the dump.
  QSaveFile file(file_name);
  QString reason;
  if (!file.open(QIODevice::WriteOnly)) {
    reason = file.errorString();
  } else {
    QTextDocument document;
    MakeReportDocument(document);
    {
      QPdfWriter writer(&file);
      // The resolution of a printer in printer-resolution mode with PDF output.
      writer.setResolution(kPdfResolution);
      // The margins are given in whatever units the writer's page layout already uses.
      writer.setPageMargins(QMarginsF(15, 15, 15, 15), writer.pageLayout().units());
      document.print(&writer);
    }
    // An empty result is discarded with cancelWriting, so any existing file of that name stays as
    // it was.
    if (file.size() == 0) {
      reason = tr("nothing was printed");
      file.cancelWriting();
    } else if (!file.commit()) {
      reason = file.errorString();
    }
  }
  if (!reason.isEmpty()) {
    RunMessageBox(this, QMessageBox::Warning, kBoxTitle,
                  tr("The file %1 could not be written: %2")
                      .arg(QFileInfo(file_name).absoluteFilePath(), reason));
  }
}

}  // namespace tovik::lt

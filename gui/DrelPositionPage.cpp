// Position pages A to D of the volumetric-check wizard.
#include "DrelPositionPage.h"

#include <QIcon>
#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QLineEdit>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>

#include "DeviceCommandWorker.h"
#include "DrelWizard.h"
#include "ErrorNames.h"
#include "FacadeCore.h"
#include "ImageItem.h"

namespace tovik::lt {

namespace {

// Interval of the position check and of the measurement polling: 200 ms gives five checks a
// second.
constexpr int kTickMs = 200;
// A two-face measurement takes well under a minute; one that has not ended in this time is
// aborted so the operator is not left with a wait cursor.
std::atomic<long long> g_measurement_timeout_ms{3 * 60 * 1000};

// Per position: index, distance bounds (mm, exclusive), target elevation and tolerance (deg,
// inclusive), title, watermark, field name and whether the error box comes before the cursor
// reset. A needs a distance below 1000 and an elevation within 0 ± 0.5. B needs a distance above
// 3000. C and D have unbounded distance, so only their elevation (±55 ± 5) decides.
const DrelPosition kPositions[4] = {
    {0, -INFINITY, 1000.0f, 0.0f, 0.5f, "Full DREL : Point A", ":/drel/drel_a", "posA*", false},
    {1, 3000.0f, INFINITY, 0.0f, 0.5f, "Full DREL : Point B", ":/drel/drel_b", "posB*", true},
    {2, -INFINITY, INFINITY, 55.0f, 5.0f, "Full DREL : Point C", ":/drel/drel_c", "posC*", true},
    {3, -INFINITY, INFINITY, -55.0f, 5.0f, "Full DREL : Point D", ":/drel/drel_d", "posD*", true},
};

const char kCustomSignal[] = "customButtonClicked(int)";

}  // namespace

// Kept in an atomic, so any thread may set it. It applies to every page and to a measurement
// already running, because each tick reads it again.
void DrelPositionPage::SetMeasurementTimeout(std::chrono::milliseconds timeout) {
  g_measurement_timeout_ms.store(timeout.count());
}

std::chrono::milliseconds DrelPositionPage::MeasurementTimeout() {
  return std::chrono::milliseconds(g_measurement_timeout_ms.load());
}

// The scene is made without a parent and deleted in the destructor. The clock defaults to
// steady_clock, and SetClock may replace it.
DrelPositionPage::DrelPositionPage(const DrelPosition& position,
                                   std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : QWizardPage(parent),
      position_(position),
      parent_(parent),
      scene_(new QGraphicsScene()),
      facade_(std::move(facade)),
      clock_([] { return std::chrono::steady_clock::now(); }) {
  const bool is_a = position_.index == 0;
  const char* names[4] = {"DrelPosAClass", "DrelPosBClass", "DrelPosCClass", "DrelPosDClass"};
  // The index must be 0 to 3: it selects from the four names.
  if (objectName().isEmpty()) setObjectName(names[position_.index]);
  if (is_a) {
    resize(801, 350);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  } else {
    resize(800, 360);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  }
  setWindowIcon(QIcon(":/imgs/tovik_logo"));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName("vboxLayout");
  layout->setSpacing(6);
  layout->setContentsMargins(11, 11, 11, 11);
  view_ = new QGraphicsView(this);
  view_->setObjectName("view");
  if (is_a) {
    view_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    view_->setToolTip(QString());
  }
  dummy_ = new QLineEdit(this);
  dummy_->setObjectName("dummy");
  layout->addWidget(view_);
  layout->addWidget(dummy_);

  setTitle(tr(position_.title));
  setPixmap(QWizard::WatermarkPixmap, QPixmap(position_.watermark));
  setPixmap(QWizard::BannerPixmap, QPixmap(":/drel/banner"));
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->viewport()->setFocusProxy(this);

  // Labels start at 12 pt and values at 18 pt. UpdatePositionCheck later resizes the values to fit
  // the view.
  const auto text_item = [](int points) {
    auto* item = new QGraphicsTextItem();
    QFont font("helvetica", points);
    font.setStyleHint(QFont::SansSerif);
    item->setFont(font);
    return item;
  };
  distance_label_ = text_item(12);
  elevation_label_ = text_item(12);
  distance_value_ = text_item(18);
  elevation_value_ = text_item(18);
  view_->setScene(scene_);

  // Starts as the green box. ShowPicture reloads the image only when the resource name changes.
  status_picture_ = ":/drel/drel_boxgreen";
  status_image_.load(status_picture_);
  image_item_ = new ImageItem(status_image_.copy());
  scene_->addItem(image_item_);
  scene_->addItem(distance_label_);
  scene_->addItem(elevation_label_);
  scene_->addItem(distance_value_);
  scene_->addItem(elevation_value_);

  // Registered once, by the page for position A.
  if (is_a) qRegisterMetaType<ErrorType>("tovik::lt::ErrorType");
  // Direct connections run the slot inside the emit, so the order of the emits in
  // FinishMeasurement is the order in which the box appears and the cursor changes.
  connect(this, &DrelPositionPage::DisplayErrorMessageSignal, this,
          &DrelPositionPage::DisplayErrorMessageSlot, Qt::DirectConnection);
  connect(this, &DrelPositionPage::EnableDisableUiSignal, this,
          &DrelPositionPage::EnableDisableUiSlot, Qt::DirectConnection);
}

// The timer is stopped first, so no tick reaches the scene's items while they are deleted.
DrelPositionPage::~DrelPositionPage() {
  timer_.stop();
  // The scene has no parent: it goes with its items here.
  delete scene_;
}

void DrelPositionPage::SetClock(Clock clock) { clock_ = std::move(clock); }

DrelWizard* DrelPositionPage::Wizard() const { return dynamic_cast<DrelWizard*>(wizard()); }

// Inside a wizard, the call is queued on the wizard's worker and `end` runs later on the GUI
// thread. `end` is passed by copy, so it is still callable when Run refuses, and it then gets the
// refusal at once.
void DrelPositionPage::RunCommand(std::function<ErrorType()> call,
                                  std::function<void(ErrorType)> end) {
  DrelWizard* drel = Wizard();
  if (!drel) {
    // A page outside a wizard (never in use) has no worker: the call runs on this thread.
    const ErrorType result = call();
    if (end) end(result);
    return;
  }
  // Refused only with the queue full: taken as a busy engine refuses a task.
  if (!drel->Commands()->Run(std::move(call), end) && end) end(ErrorType::OtherTaskOnGoing);
}

// The custom button is shared by all pages of the wizard. UniqueConnection keeps the repeated
// offers, one per tick, from connecting the slot twice. Withdrawing disconnects it, so a click
// reaches only the page that offers the button.
void DrelPositionPage::OfferPick(bool offer) {
  DrelWizard* drel = Wizard();
  if (!drel) return;
  drel->setOption(QWizard::HaveCustomButton1, offer);
  if (offer) {
    connect(drel, SIGNAL(customButtonClicked(int)), this, SLOT(on_CustomBtn_clicked(int)),
            Qt::UniqueConnection);
  } else {
    disconnect(drel, SIGNAL(customButtonClicked(int)), this, SLOT(on_CustomBtn_clicked(int)));
  }
}

// True only while this page is current and the button is on.
bool DrelPositionPage::PickOffered() const {
  DrelWizard* drel = Wizard();
  return drel && drel->testOption(QWizard::HaveCustomButton1) && drel->currentPage() == this;
}

void DrelPositionPage::setVisible(bool visible) {
  QWizardPage::setVisible(visible);
  DrelWizard* drel = Wizard();
  if (!drel) return;
  // On hiding, the ticks stop and the button is withdrawn, so a hidden page neither polls nor
  // accepts a click.
  if (!visible) {
    timer_.stop();
    OfferPick(false);
    return;
  }
  // Cancel stays hidden while a position is measured.
  drel->setOption(QWizard::NoCancelButton, true);
  const int current = drel->currentId();
  const int last = drel->GetLastPageId();
  drel->SetLastPageId(current);
  // For example, going back from B (id 2) to A (id 1) finds 1 < 2: the running procedure is
  // aborted on the worker and the wizard is cancelled, with Cancel shown again before the click.
  if (current < last) {
    // A step back ends the check.
    drel->setOption(QWizard::NoCancelButton, false);
    RunCommand([facade = facade_] { return facade->AbortProcedure(); }, {});
    drel->button(QWizard::CancelButton)->click();
    return;
  }
  // A page shown again starts without a measurement in progress.
  measuring_ = false;
  dummy_->hide();
  if (!field_registered_) {
    // An empty mandatory field keeps Next disabled until the page moves on by itself.
    registerField(position_.field, dummy_);
    field_registered_ = true;
  }
  timer_.start(kTickMs, this);
  // "Pick" only after a check of the sample: offered unchecked, a quick click would measure
  // wherever the reflector was before the operator placed it.
  UpdatePositionCheck();
}

// Reads the latest sample and judges whether it is fresh and within this position's bounds. It
// offers Pick accordingly and redraws the numbers, their colours and the guiding picture.
void DrelPositionPage::UpdatePositionCheck() {
  if (!facade_) return;
  RealTimeInfo sample;
  const bool read = facade_->GetRealTimeData(sample) == ErrorType::Success;
  // The device hands out its last sample however old it is: a tracker that was lost keeps
  // reporting the place where the reflector was. A sample is current while its stamp moves.
  const auto now = clock_();
  // A stamp of 0 counts as no sample and never refreshes the freshness time.
  if (read && sample.time_stamp != 0 && sample.time_stamp != last_stamp_) {
    last_stamp_ = sample.time_stamp;
    last_fresh_ = now;
  }
  // Stale before any stamp has been seen, or when the stamp has not changed for longer than
  // kStaleAfter.
  stale_ = last_stamp_ == 0 || now - last_fresh_ > kStaleAfter;
  const bool valid = read && sample.is_measurement_valid && !stale_;
  bool distance_ok = false;
  bool elevation_ok = false;
  // Judged only in Tracking mode. The distance bounds are strict and the elevation bounds
  // inclusive: at A, 999.9 mm and 0.5° pass, while 1000 mm or 0.6° fail.
  if (valid && sample.op_mode == TrackerOpMode::Tracking) {
    distance_ok =
        sample.distance > position_.min_distance && sample.distance < position_.max_distance;
    elevation_ok = position_.elevation - position_.tolerance <= sample.el &&
                   sample.el <= position_.elevation + position_.tolerance;
  }
  const bool accepted = distance_ok && elevation_ok;
  // Only the page the wizard shows sets the wizard's button. Not isVisible(): while the wizard
  // switches pages the new one is current but not yet visible, and its first check must count.
  DrelWizard* drel = Wizard();
  // The button is left alone while measuring, so a tick cannot offer Pick again during a
  // measurement.
  if (!measuring_ && drel && drel->isVisible() && drel->currentPage() == this) OfferPick(accepted);
  if (stale_) {
    ShowStale();
    return;
  }
  // An invalid but fresh sample leaves the last numbers and picture as they were.
  if (!valid) return;

  // Right-aligned in 15 characters with two decimals: 1234.5 becomes "1234.50" padded with eight
  // leading spaces.
  const QString distance_text = QString("%1").arg(static_cast<double>(sample.distance), 15, 'f', 2);
  const QString elevation_text = QString("%1").arg(static_cast<double>(sample.el), 15, 'f', 2);
  distance_text_ = distance_text;
  elevation_text_ = elevation_text;
  const QRect r = view_->rect();
  if (r.width() < 100 || r.height() < 100) return;
  const int h = r.height();
  // The value size is 0.9 of two sevenths of the height, with integer division first. For a height
  // of 350, (700 / 7) = 100 gives 90 pt.
  int ps = static_cast<int>(0.9 * static_cast<double>((2 * h) / 7));
  const int avail = r.width() - status_image_.width();
  if (avail <= 0 || ps < 1) return;

  QFont font("helvetica", ps);
  font.setStyleHint(QFont::SansSerif);
  distance_value_->setFont(font);
  const int wd = QFontMetrics(font).horizontalAdvance(distance_text);
  // Shrunk in proportion to fit: with 400 px available and a text 600 px wide at 90 pt, the size
  // becomes 60 pt.
  if (wd > avail) {
    ps = (avail * ps) / wd;
    if (ps < 1) return;
    font.setPointSize(ps);
    distance_value_->setFont(font);
  }
  // The elevation starts from the distance's final size, so it is never drawn larger than the
  // distance. Only the elevation is shrunk further if needed.
  font.setPointSize(ps);
  elevation_value_->setFont(font);
  int we = QFontMetrics(font).horizontalAdvance(elevation_text);
  if (we > avail) {
    const int smaller = (avail * ps) / we;
    if (smaller < 1) return;
    font.setPointSize(smaller);
    we = QFontMetrics(font).horizontalAdvance(elevation_text);
    elevation_value_->setFont(font);
  }

  // Only A and B have a distance bound, so only their distance can turn red.
  const bool has_distance_test = position_.index < 2;
  distance_label_->setHtml(QString("<font color=black>Distance (%1)").arg("mm") + "</font>");
  elevation_label_->setHtml("<font color=black>Elevation (deg) </font>");
  const QString escaped_distance = distance_text.toHtmlEscaped();
  distance_value_->setHtml((distance_ok || !has_distance_test
                                ? QString("<font color=black>%1</font>")
                                : QString("<font color=red>%1</font>"))
                               .arg(escaped_distance));
  elevation_value_->setHtml(
      (elevation_ok ? QString("<font color=black>%2</font>") : QString("<font color=red>%2</font>"))
          .arg(elevation_text.toHtmlEscaped()));
  // Both columns start where the elevation text would be centred in the free width. Rows sit at 1,
  // 2, 6 and 7 elevenths of the height.
  const int x = (avail - we) / 2;
  distance_label_->setPos(x, h / 11);
  distance_value_->setPos(x, 2 * h / 11);
  elevation_label_->setPos(x, 6 * h / 11);
  elevation_value_->setPos(x, 7 * h / 11);

  QString picture;
  // Green while measuring or accepted. Otherwise an arrow points toward the target elevation: at
  // A, 1.2° is above 0.5 and shows the arrow down. A red box means the elevation is right but the
  // distance or the mode is not.
  if (measuring_ || accepted) {
    picture = ":/drel/drel_boxgreen";
  } else if (sample.el > position_.elevation + position_.tolerance) {
    picture = ":/drel/drel_arrowdown";
  } else if (sample.el < position_.elevation - position_.tolerance) {
    picture = ":/drel/drel_arrowup";
  } else {
    picture = ":/drel/drel_boxred";
  }
  ShowPicture(picture);
}

// The image item receives a copy, so later loads into status_image_ do not touch the image it
// shows.
void DrelPositionPage::ShowPicture(const QString& picture) {
  if (picture != status_picture_) {
    status_picture_ = picture;
    status_image_.load(picture);
    image_item_->SetImage(status_image_.copy());
  }
  scene_->update();
}

// Keeps the last numbers drawn by UpdatePositionCheck, only greyed.
void DrelPositionPage::ShowStale() {
  // The numbers stay for orientation, but nothing about them may look like a live reading.
  distance_label_->setHtml("<font color=gray>" + tr("Distance (mm): not current") + "</font>");
  elevation_label_->setHtml("<font color=gray>" + tr("Elevation (deg): not current") + "</font>");
  distance_value_->setHtml("<font color=gray>" + distance_text_.toHtmlEscaped() + "</font>");
  elevation_value_->setHtml("<font color=gray>" + elevation_text_.toHtmlEscaped() + "</font>");
  ShowPicture(":/drel/drel_stale");
}

// The scene follows the view, the picture sits at the top right, and a new check lays the numbers
// out for the new size.
void DrelPositionPage::resizeEvent(QResizeEvent* event) {
  QWizardPage::resizeEvent(event);
  scene_->setSceneRect(view_->rect());
  image_item_->setPos(static_cast<int>(scene_->width() - status_image_.width()), 0);
  UpdatePositionCheck();
}

// Ignored while measuring or after Detach. The callback is registered under the wizard when there
// is one, otherwise under the page.
void DrelPositionPage::on_CustomBtn_clicked(int) {
  if (measuring_ || !facade_) return;
  DrelWizard* drel = Wizard();
  // Registered as the wizard's: its teardown removes it, but not a newer wizard's.
  facade_->RegisterTaskStatusCallbackFunction([this](const TaskResult& r) { OnTaskResult(r); },
                                              drel ? static_cast<const void*>(drel) : this);
  if (drel) drel->NoteTaskCallbackRegistered();
  // Shared with the queued call, which sets it when it starts. OnTaskResult ignores measurement
  // ends that arrive before then, and received_ is cleared, so no earlier result can end this
  // measurement.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(page_mutex_);
    received_ = TaskResult();
    call_started_ = started;
  }
  // Measuring from the click: the assignment is made on the wizard's worker, and meanwhile neither
  // a second click nor a tick may start another.
  OfferPick(false);
  measuring_ = true;
  measuring_since_ = clock_();
  setCursor(Qt::WaitCursor);
  RunCommand(
      [facade = facade_, started] {
        started->store(true);
        return facade->DrelMeasure();
      },
      [this](ErrorType code) {
        if (code == ErrorType::Success || !measuring_) return;
        measuring_ = false;
        setCursor(Qt::ArrowCursor);
        error_action_ = tr("The measurement at position %1 could not be started.")
                            .arg(QChar('A' + position_.index));
        DisplayErrorMessageSlot(code);
      });
}

void DrelPositionPage::OnTaskResult(const TaskResult& result) {
  // Only the end of a volumetric-check measurement concerns the page; other tasks' ends must not
  // hide it before the next tick.
  if (result.task_mode != TaskMode::DrelMeasurement) return;
  // received_ is read under the same lock in timerEvent.
  std::lock_guard<std::mutex> lock(page_mutex_);
  if (call_started_->load()) received_ = result;
}

// Timers other than the page's own go to the base class.
void DrelPositionPage::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) {
    QWizardPage::timerEvent(event);
    return;
  }
  UpdatePositionCheck();
  bool taken = false;
  bool success = false;
  ErrorType error = ErrorType::Success;
  {
    std::lock_guard<std::mutex> lock(page_mutex_);
    // A result is taken only while measuring and is cleared once taken, so it ends at most one
    // measurement.
    if (measuring_ && received_.task_mode == TaskMode::DrelMeasurement) {
      measuring_ = false;
      taken = true;
      success = received_.success;
      error = received_.error_type;
      received_ = TaskResult();
    }
  }
  // With the default of 180 s, a measurement still running after three minutes is aborted on the
  // worker and reported as a timeout.
  if (!taken && measuring_ && clock_() - measuring_since_ >= MeasurementTimeout()) {
    measuring_ = false;
    RunCommand([facade = facade_] { return facade->AbortProcedure(); }, {});
    taken = true;
    success = false;
    error = ErrorType::TaskOperationTimeout;
    error_action_ = tr("The measurement at position %1 did not end within %2 s and was aborted.")
                        .arg(QChar('A' + position_.index))
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(MeasurementTimeout())
                                 .count());
  } else if (taken && !success) {
    // A reported failure gets this text unless the timeout branch set its own.
    error_action_ =
        tr("The measurement at position %1 failed.").arg(QChar('A' + position_.index));
  }
  if (!taken) return;
  // The end is handled after this tick: its box waits for the operator, and inside the tick it
  // would hold back every further tick, so the page would go on showing a live reading however
  // long the box stays open.
  QMetaObject::invokeMethod(
      this, [this, success, error] { FinishMeasurement(success, error); }, Qt::QueuedConnection);
}

// On success, the record is stored under this position's index, the ticks stop, and enabling the
// interface moves the wizard on.
void DrelPositionPage::FinishMeasurement(bool success, ErrorType error) {
  if (!facade_) return;
  if (success) {
    DrelWizard* drel = Wizard();
    if (drel) drel->StoreRecord(position_.index, facade_->GetDrelMeasurementData());
    timer_.stop();
    emit EnableDisableUiSignal(true);
    return;
  }
  // At A the cursor is reset before the box; at B to D the box comes first and the wait cursor
  // stays until it returns.
  if (position_.error_box_first) {
    emit DisplayErrorMessageSignal(error);
    emit EnableDisableUiSignal(false);
  } else {
    emit EnableDisableUiSignal(false);
    emit DisplayErrorMessageSignal(error);
  }
}

// Enabling clicks Next, which hides this page and so stops its ticks and withdraws Pick.
void DrelPositionPage::EnableDisableUiSlot(bool enable) {
  setCursor(Qt::ArrowCursor);
  if (!enable) return;
  DrelWizard* drel = Wizard();
  if (!drel) return;
  QAbstractButton* next = drel->button(QWizard::NextButton);
  next->setEnabled(true);
  next->click();
}

// A text set by the failing path is used once and then cleared, so a later error without its own
// text gets the general one.
void DrelPositionPage::DisplayErrorMessageSlot(ErrorType error_code) {
  if (!facade_) return;
  const QString action =
      error_action_.isEmpty()
          ? tr("The measurement at position %1 failed.").arg(QChar('A' + position_.index))
          : error_action_;
  error_action_.clear();
  ShowErrorBox(this, *facade_, tr("TOVIK Laser Tracker DREL Calibration"), action,
               tr("DREL measurement error: (%1)").arg(QString::fromLatin1(ErrorTypeName(error_code))),
               error_code);
}

// After this, the check, the click, the finishing and the error box all return early. Calls
// already queued keep their own copy of the facade.
void DrelPositionPage::Detach() {
  timer_.stop();
  facade_ = nullptr;
}

// Returns whatever the value items last showed, whether live or greyed as stale.
QString DrelPositionPage::DistanceText() const { return distance_value_->toPlainText(); }
QString DrelPositionPage::ElevationText() const { return elevation_value_->toPlainText(); }

// Each position class only picks its entry from kPositions.
DrelPosA::DrelPosA(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : DrelPositionPage(kPositions[0], std::move(facade), parent) {}
DrelPosB::DrelPosB(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : DrelPositionPage(kPositions[1], std::move(facade), parent) {}
DrelPosC::DrelPosC(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : DrelPositionPage(kPositions[2], std::move(facade), parent) {}
DrelPosD::DrelPosD(std::shared_ptr<FacadeCore> facade, QWidget* parent)
    : DrelPositionPage(kPositions[3], std::move(facade), parent) {}

}  // namespace tovik::lt

// The camera control window.
#include "SeekcamControlDialog.h"

#include <QIcon>
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "DeviceCommandWorker.h"
#include "DrelWizard.h"
#include "ErrorNames.h"
#include "FacadeCore.h"
#include "ModalGuard.h"
#include "QtHandOffScope.h"
#include "SeekcamGui.h"
#include "TovikGraphicsPixmapItem.h"

namespace tovik::lt {

namespace {

// The frame's size as the camera told it, read on the worker and taken on the GUI thread.
struct FrameSize {
  std::mutex mutex;
  float width = 0.0f;
  float height = 0.0f;
};

// A size the camera told that pixels can be turned into fractions with.
bool UsableSize(float width, float height) {
  return std::isfinite(width) && std::isfinite(height) && width >= 1.0f && height >= 1.0f &&
         width < 4.0e9f && height < 4.0e9f;
}

const QEvent::Type kFrameEvent = static_cast<QEvent::Type>(QEvent::User + 401);
const QEvent::Type kJogEndEvent = static_cast<QEvent::Type>(QEvent::User + 402);

// Carries the end of a PointToSpherical task from the delivery thread to the window's.
class JogEndEvent : public QEvent {
 public:
  explicit JogEndEvent(ErrorType error) : QEvent(kJogEndEvent), error_(error) {}
  ErrorType Error() const { return error_; }

 private:
  ErrorType error_;
};

// Radius of the circle that marks a reflector, in frame pixels.
constexpr int kMarkRadius = 10;
// The mark's colour (yellow) and the dark edge around it, red first as in the picture shown.
const cv::Scalar kMarkRgb(255, 255, 0);
const cv::Scalar kMarkEdgeRgb(0, 0, 0);
// Width of the yellow ring, and of the dark edge on each side of it, in frame pixels: the window
// shows a 1280-pixel frame at about three quarters, which would break a one-pixel ring.
constexpr int kMarkWidth = 3;
constexpr int kMarkEdgeWidth = 1;
constexpr int kMultiSmrPoints = 1000;
// How long a refused multi-SMR start is retried after stopping the running measurement.
constexpr auto kMultiSmrRetryTime = std::chrono::seconds(3);
// The window keeps processing events this long after the confirmed close, so the device's last
// deliveries and the close's own events are handled before the caller goes on.
constexpr int kAfterCloseMs = 1500;

std::mutex& TokenListMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::shared_ptr<MultiSmrToken>>& TokenList() {
  static auto* list = new std::vector<std::shared_ptr<MultiSmrToken>>();
  return *list;
}

// The camera modes as their buttons name them.
QString ModeName(SeekcamOperationMode mode) {
  switch (mode) {
    case SeekcamOperationMode::VideoOnly: return "Video Only";
    case SeekcamOperationMode::SingleSmr: return "Single SMR";
    case SeekcamOperationMode::MultiSmr: return "Multiple SMR";
    case SeekcamOperationMode::ManualSelectSmr: return "Manual Select SMR";
    case SeekcamOperationMode::TrackCalibration: return "Track Calibration";
    default: return QString("mode %1").arg(static_cast<int>(mode));
  }
}

QFont ControlFont() {
  QFont font;
  font.setPointSize(11);
  return font;
}

}  // namespace

void WindowClosedLatch::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  set_cv_.notify_all();
}

bool WindowClosedLatch::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool WindowClosedLatch::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return set_cv_.wait_for(lock, limit, [this] { return set_; });
}

std::shared_ptr<MultiSmrToken> MultiSmrToken::Make() {
  auto token = std::make_shared<MultiSmrToken>();
  std::lock_guard<std::mutex> lock(TokenListMutex());
  // A measurement thread may hold the raw pointer after the window is gone, so no token is freed
  // before the process ends; invalidated tokens are tiny.
  TokenList().push_back(token);
  return token;
}

SeekcamControlDialog::SeekcamControlDialog(std::shared_ptr<FacadeCore> facade)
    : QWidget(nullptr), facade_(std::move(facade)), token_(MultiSmrToken::Make()) {
  commands_ = new DeviceCommandWorker(this, facade_.get());
  BuildForm();
  ReadVideoResolution();
  Initialize();
  track_calibration_->hide();
}

SeekcamControlDialog::~SeekcamControlDialog() {
  Teardown();
  // After the teardown's own stop is queued: the calls go on without the window, their ends
  // dropped, and nothing waits for them here.
  commands_->Stop();
  closed_latch_->Set();
  std::lock_guard<std::mutex> lock(token_->mutex);
  token_->valid = false;
}

void SeekcamControlDialog::BuildForm() {
  if (objectName().isEmpty()) setObjectName("SeekcamControlUi");
  resize(1192, 741);
  setWindowTitle("SeekcamControl");
  setWindowIcon(QIcon(":/imgs/tovik_logo"));

  auto* outer = new QHBoxLayout(this);
  outer->setObjectName("horizontalLayout_3");
  auto* inner = new QHBoxLayout();
  inner->setObjectName("horizontalLayout");
  outer->addLayout(inner);
  inner->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Minimum));
  auto* column = new QVBoxLayout();
  column->setObjectName("verticalLayout");
  inner->addLayout(column);

  const auto radio = [this](const char* name, const char* text) {
    auto* button = new QRadioButton(tr(text), this);
    button->setObjectName(name);
    button->setFont(ControlFont());
    return button;
  };
  main_group_ = new QButtonGroup(this);
  main_group_->setObjectName("mainButtonGroup");
  modes_group_ = new QButtonGroup(this);
  modes_group_->setObjectName("seekcamModesGroup");
  target_group_ = new QButtonGroup(this);
  target_group_->setObjectName("targetTypeButtonGroup");

  enable_seekcam_ = radio("enableSeekcam", "Enable Seekcam Controls");
  enable_seekcam_->setCheckable(true);
  enable_seekcam_->setAutoExclusive(false);
  main_group_->addButton(enable_seekcam_);
  column->addWidget(enable_seekcam_);

  seekcam_modes_ = new QGroupBox(tr("Seekcam Modes"), this);
  seekcam_modes_->setObjectName("seekcamModes");
  seekcam_modes_->setFont(ControlFont());
  auto* modes_layout = new QVBoxLayout(seekcam_modes_);
  modes_layout->setObjectName("verticalLayout_3");
  idle_mode_ = radio("idleMode", "Video Only");
  single_smr_ = radio("singleSMR", "Single SMR");
  multi_smr_ = radio("multiSMR", "Multiple SMR");
  manual_smr_ = radio("manualSMR", "Manual Select SMR");
  for (QRadioButton* button : {idle_mode_, single_smr_, multi_smr_, manual_smr_}) {
    button->setParent(seekcam_modes_);
    modes_group_->addButton(button);
    modes_layout->addWidget(button);
  }
  column->addWidget(seekcam_modes_);

  reflector_type_ = new QGroupBox(tr("Target Type"), this);
  reflector_type_->setObjectName("reflectorType");
  reflector_type_->setFont(ControlFont());
  reflector_type_->setEnabled(false);
  auto* target_layout = new QVBoxLayout(reflector_type_);
  target_layout->setObjectName("verticalLayout_2");
  reflective_smr_ = radio("reflectiveSMR", "Reflective Target");
  normal_smr_ = radio("normalSMR", "Normal Target");
  for (QRadioButton* button : {reflective_smr_, normal_smr_}) {
    button->setParent(reflector_type_);
    target_group_->addButton(button);
    target_layout->addWidget(button);
  }
  column->addWidget(reflector_type_);
  column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));

  track_calibration_ = radio("ifcTrackCalibration", "Track Calibration");
  main_group_->addButton(track_calibration_);
  column->addWidget(track_calibration_);
  column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));

  enable_jog_ = radio("enableJog", "Enable Jog");
  main_group_->addButton(enable_jog_);
  column->addWidget(enable_jog_);

  auto* grid = new QGridLayout();
  grid->setObjectName("gridLayout");
  const auto jog_button = [this](const char* name, const char* icon) {
    auto* button = new QPushButton(this);
    button->setObjectName(name);
    button->setMinimumSize(50, 50);
    button->setFont(ControlFont());
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(32, 32));
    return button;
  };
  jog_up_ = jog_button("jogup", ":/seekcam/jogby_up");
  jog_right_ = jog_button("jogright", ":/seekcam/jogby_right");
  jog_left_ = jog_button("jogleft", ":/seekcam/jogby_left");
  jog_down_ = jog_button("jogdown", ":/seekcam/jogby_down");
  jog_value_ = new QSpinBox(this);
  jog_value_->setObjectName("jogvalue");
  jog_value_->setMinimumSize(50, 30);
  QFont spin_font;
  spin_font.setPointSize(12);
  jog_value_->setFont(spin_font);
  jog_value_->setAccelerated(true);
  jog_value_->setGroupSeparatorShown(false);
  jog_value_->setRange(1, 25);
  jog_value_->setValue(5);
  grid->addWidget(jog_up_, 1, 1);
  grid->addWidget(jog_left_, 2, 0);
  grid->addWidget(jog_value_, 2, 1);
  grid->addWidget(jog_right_, 2, 2);
  grid->addWidget(jog_down_, 3, 1);
  column->addLayout(grid);
  column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));

  save_image_ = new QPushButton(tr("Save Image"), this);
  save_image_->setObjectName("saveImage");
  save_image_->setFont(ControlFont());
  column->addWidget(save_image_);
  column->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));

  video_view_ = new QGraphicsView(this);
  video_view_->setObjectName("videoStream");
  video_view_->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  video_view_->setMinimumSize(960, 720);
  inner->addWidget(video_view_);

  // A frozen picture must not pass for live video (the tracker or the camera gone): a notice
  // over the picture says so until pictures come again.
  stale_notice_ = new QLabel(tr("No new picture from the camera"), video_view_->viewport());
  stale_notice_->setObjectName("staleNotice");
  QFont notice_font = ControlFont();
  notice_font.setPointSize(16);
  notice_font.setBold(true);
  stale_notice_->setFont(notice_font);
  stale_notice_->setStyleSheet(
      "QLabel { color: white; background-color: rgba(0, 0, 0, 170); padding: 8px 16px; }");
  stale_notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* over_picture = new QVBoxLayout(video_view_->viewport());
  over_picture->addWidget(stale_notice_, 0, Qt::AlignHCenter | Qt::AlignBottom);
  stale_notice_->hide();
  stale_timer_ = new QTimer(this);
  stale_timer_->setObjectName("staleTimer");
  stale_timer_->setSingleShot(true);
  stale_timer_->setInterval(static_cast<int>(kStalePictureAfter.count()));
  connect(stale_timer_, &QTimer::timeout, stale_notice_, &QWidget::show);

  QMetaObject::connectSlotsByName(this);
}

void SeekcamControlDialog::ReadVideoResolution() {
  // The camera answers on the worker; the size is taken on the GUI thread when the answer is in.
  auto size = std::make_shared<FrameSize>();
  commands_->Run(
      [facade = facade_, size] {
        float width = 0.0f;
        float height = 0.0f;
        const ErrorType read = facade->GetVideoResolution(width, height);
        std::lock_guard<std::mutex> lock(size->mutex);
        if (read == ErrorType::Success) {
          size->width = width;
          size->height = height;
        }
        return read;
      },
      [this, size](ErrorType) {
        std::lock_guard<std::mutex> lock(size->mutex);
        TakeFrameSize(size->width, size->height);
      });
}

void SeekcamControlDialog::TakeFrameSize(float width, float height) {
  if (!UsableSize(width, height)) return;
  video_width_ = static_cast<std::uint32_t>(width);
  video_height_ = static_cast<std::uint32_t>(height);
}

void SeekcamControlDialog::Initialize() {
  if (!scene_) scene_ = new QGraphicsScene(this);
  video_view_->setScene(scene_);
  if (!item_) {
    item_ = new common::TovikGraphicsPixmapItem();
    scene_->addItem(item_);
  }
  video_view_->setMouseTracking(true);
  video_view_->fitInView(item_, Qt::KeepAspectRatio);
  video_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  video_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  reflective_smr_->setChecked(true);
  item_->SetPressCallback([this](float x, float y) { emit mouse_click_signal(x, y); });
  item_->SetMoveCallback([this](float x, float y) { emit mouse_movement_signal(x, y); });
  facade_->RegisterVideoStreamCallbackFunction(
      [this](const ImageWithSmr& frame) { OnFrame(frame); }, this);
  facade_->RegisterJogEndCallbackFunction(
      [this](const TaskResult& result) {
        // Never waits for the GUI thread; the event is dropped with the window.
        const QtHandOffScope posting;
        QCoreApplication::postEvent(this, new JogEndEvent(result.error_type));
      },
      this);
  SetJogEnabled(false);
  enable_seekcam_->setChecked(true);
  SetModeButton(SeekcamOperationMode::VideoOnly);
  if (!connected_) {
    connect(this, &SeekcamControlDialog::mouse_movement_signal, this,
            &SeekcamControlDialog::mouse_movement_slot);
    connect(this, &SeekcamControlDialog::mouse_click_signal, this,
            &SeekcamControlDialog::mouse_click_slot);
    connected_ = true;
  }
  reflective_smr_->hide();
  normal_smr_->hide();
  reflector_type_->hide();
}

void SeekcamControlDialog::OnShowClicked() {
  closing_stop_queued_ = false;
  ReadVideoResolution();
  {
    std::lock_guard<std::mutex> lock(token_->mutex);
    if (!token_->valid) {
      // A confirmed close ended the last token; results of that run must not reach this one.
      token_ = MultiSmrToken::Make();
    }
    token_->counter = 0;
    token_->status.clear();
  }
  Initialize();
  setWindowModality(Qt::NonModal);
  show();
  if (closed_latch_->IsSet()) closed_latch_ = std::make_shared<WindowClosedLatch>();
  closed_.store(false);
  // A window shown without pictures coming says so as well.
  WatchForStalePicture();
}

void SeekcamControlDialog::WatchForStalePicture() {
  stale_notice_->hide();
  stale_timer_->start();
}

bool SeekcamControlDialog::StaleNoticeShown() const { return !stale_notice_->isHidden(); }

QString SeekcamControlDialog::StaleNoticeText() const { return stale_notice_->text(); }

void SeekcamControlDialog::SetStaleInterval(std::chrono::milliseconds interval) {
  stale_timer_->setInterval(static_cast<int>(interval.count()));
}

void SeekcamControlDialog::SetModeButton(const SeekcamOperationMode& mode) {
  QRadioButton* button = nullptr;
  switch (mode) {
    case SeekcamOperationMode::VideoOnly: button = idle_mode_; break;
    case SeekcamOperationMode::SingleSmr: button = single_smr_; break;
    case SeekcamOperationMode::MultiSmr: button = multi_smr_; break;
    case SeekcamOperationMode::ManualSelectSmr: button = manual_smr_; break;
    default: return;
  }
  button->setChecked(true);
  camera_mode_ = mode;
  // Jogging needs the camera in video only: any other mode ends it.
  if (mode != SeekcamOperationMode::VideoOnly) LeaveJogging();
}

void SeekcamControlDialog::LeaveJogging() {
  if (!enable_jog_->isChecked()) return;
  enable_seekcam_->setChecked(true);
  SetJogEnabled(false);
  if (!command_running_) {
    SetModeButtonsEnabled(true);
    return;
  }
  // A call still waits (the host reported the mode meanwhile): the mode buttons come on with the
  // controls it holds, since a click now would start nothing and leave its button checked.
  for (QRadioButton* button : {idle_mode_, single_smr_, multi_smr_, manual_smr_}) {
    const bool held = std::any_of(held_controls_.begin(), held_controls_.end(),
                                  [button](const QPointer<QWidget>& c) { return c == button; });
    if (!held) held_controls_.emplace_back(button);
  }
}

void SeekcamControlDialog::TakeModeResult(SeekcamOperationMode mode, ErrorType result,
                                          const QString& action) {
  if (result == ErrorType::Success) {
    camera_mode_ = mode;
    return;
  }
  // The camera stayed in its mode: its button is checked again before the box tells why.
  SetModeButton(camera_mode_);
  DisplayDeviceError(
      action.isEmpty() ? tr("The camera could not be switched to %1.").arg(ModeName(mode)) : action,
      result);
}

bool SeekcamControlDialog::RunCommand(std::function<ErrorType()> call,
                                      std::function<void(ErrorType)> end) {
  if (command_running_ || !facade_) return false;
  for (QWidget* control : std::initializer_list<QWidget*>{
           enable_seekcam_, idle_mode_, single_smr_, multi_smr_, manual_smr_, reflective_smr_,
           normal_smr_, track_calibration_, enable_jog_, jog_up_, jog_right_, jog_left_,
           jog_down_}) {
    if (!control->isEnabled()) continue;
    control->setEnabled(false);
    held_controls_.emplace_back(control);
  }
  command_running_ = true;
  const std::uint64_t number = ++command_number_;
  const bool queued = commands_->Run(std::move(call), [this, number, end](ErrorType result) {
    // A call of a showing that was closed meanwhile no longer holds the controls.
    if (number != command_number_) return;
    ReleaseControls();
    if (end) end(result);
  });
  if (!queued) ReleaseControls();
  return queued;
}

void SeekcamControlDialog::ReleaseControls() {
  for (const QPointer<QWidget>& control : held_controls_) {
    if (control) control->setEnabled(true);
  }
  held_controls_.clear();
  command_running_ = false;
  // Jogging may have ended while the call ran (the host reported another mode).
  if (!enable_jog_->isChecked()) SetJogEnabled(false);
}

void SeekcamControlDialog::SetModeButtonsEnabled(bool enabled) {
  for (QRadioButton* button : {idle_mode_, single_smr_, multi_smr_, manual_smr_}) {
    button->setEnabled(enabled);
  }
}

void SeekcamControlDialog::SetJogEnabled(bool enabled) {
  for (QWidget* widget :
       std::initializer_list<QWidget*>{jog_up_, jog_right_, jog_left_, jog_down_, jog_value_}) {
    widget->setEnabled(enabled);
  }
}

void SeekcamControlDialog::SetStatus(const std::string& text, bool reset_counter) {
  std::lock_guard<std::mutex> lock(token_->mutex);
  token_->status = text;
  if (reset_counter) token_->counter = 0;
}

std::string SeekcamControlDialog::StatusText() const {
  std::lock_guard<std::mutex> lock(token_->mutex);
  return token_->status;
}

std::uint32_t SeekcamControlDialog::PointCounter() const {
  std::lock_guard<std::mutex> lock(token_->mutex);
  return token_->counter;
}

void SeekcamControlDialog::DisplayDeviceError(const QString& action, ErrorType code) {
  if (code == ErrorType::Success || !facade_) return;
  ShowErrorBox(this, *facade_, tr("SeekcamControl Error"), action,
               tr("The Device has thrown an error: (%1)").arg(static_cast<int>(code)), code);
}

void SeekcamControlDialog::on_idleMode_clicked() {
  SetStatus({}, false);
  RunCommand(
      [facade = facade_] {
        facade->StopMultiSmrMeasurement();
        return facade->SetSeekcamOperationMode(SeekcamOperationMode::VideoOnly);
      },
      [this](ErrorType result) { TakeModeResult(SeekcamOperationMode::VideoOnly, result, {}); });
}

void SeekcamControlDialog::on_singleSMR_clicked() {
  SetStatus({}, false);
  RunCommand(
      [facade = facade_] {
        facade->StopMultiSmrMeasurement();
        return facade->SetSeekcamOperationMode(SeekcamOperationMode::SingleSmr);
      },
      [this](ErrorType result) { TakeModeResult(SeekcamOperationMode::SingleSmr, result, {}); });
}

void SeekcamControlDialog::on_manualSMR_clicked() {
  SetStatus({}, false);
  RunCommand(
      [facade = facade_] {
        facade->StopMultiSmrMeasurement();
        return facade->SetSeekcamOperationMode(SeekcamOperationMode::ManualSelectSmr);
      },
      [this](ErrorType result) {
        TakeModeResult(SeekcamOperationMode::ManualSelectSmr, result, {});
      });
}

void SeekcamControlDialog::on_multiSMR_clicked() {
  // The counter restarts before the start: the first result may arrive before the call returns.
  SetStatus({}, true);
  RunCommand(
      [facade = facade_, token = token_] {
        ErrorType result =
            facade->StartMultiSmrMeasurement(kMultiSmrPoints, &OnMultiSmrResult, token.get());
        if (result != ErrorType::OtherMeasurementRunning) return result;
        facade->StopMultiSmrMeasurement();
        // The stopped measurement may take a moment to end.
        const auto give_up = std::chrono::steady_clock::now() + kMultiSmrRetryTime;
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(token->mutex);
            token->status.clear();
            token->counter = 0;
          }
          result = facade->StartMultiSmrMeasurement(kMultiSmrPoints, &OnMultiSmrResult,
                                                    token.get());
          if (result != ErrorType::OtherMeasurementRunning ||
              std::chrono::steady_clock::now() >= give_up) {
            return result;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      },
      [this](ErrorType result) {
        // These refusals come from the measurement engine, after the start has switched the
        // camera.
        QString action;
        if (result == ErrorType::OtherMeasurementRunning || result == ErrorType::TaskAborted) {
          camera_mode_ = SeekcamOperationMode::MultiSmr;
          action = tr("The Multiple SMR measurement could not be started.");
        }
        TakeModeResult(SeekcamOperationMode::MultiSmr, result, action);
      });
}

void SeekcamControlDialog::OnMultiSmrResult(const MeasurementResult& result, void* user) {
  auto* token = static_cast<MultiSmrToken*>(user);
  if (!token) return;
  std::lock_guard<std::mutex> lock(token->mutex);
  if (!token->valid) return;
  if (result.status == ErrorType::Success) {
    ++token->counter;
    char text[255] = {};
    std::snprintf(text, sizeof(text), "P%u: %6.3f, %6.3f, %6.3f", token->counter,
                  static_cast<double>(result.x), static_cast<double>(result.y),
                  static_cast<double>(result.z));
    token->status = text;
  } else if (result.status == ErrorType::MultiSmrMeasurementFinished) {
    token->status =
        "MultiSMR measurement finished. " + std::to_string(token->counter) + " SMRs measured";
  }
}

void SeekcamControlDialog::on_enableSeekcam_clicked() {
  SetModeButtonsEnabled(true);
  SetJogEnabled(false);
}

void SeekcamControlDialog::on_enableJog_clicked() {
  idle_mode_->setChecked(true);
  SetModeButtonsEnabled(false);
  // The jog controls come on only once the camera is in video only: a jog sent while it searches
  // would be taken back by the camera's own aiming.
  const bool queued = RunCommand(
      [facade = facade_] {
        facade->StopMultiSmrMeasurement();
        return facade->SetSeekcamOperationMode(SeekcamOperationMode::VideoOnly);
      },
      [this](ErrorType result) {
        if (result == ErrorType::Success) {
          camera_mode_ = SeekcamOperationMode::VideoOnly;
          if (!enable_jog_->isChecked()) return;  // the host reported another mode meanwhile
          SetJogEnabled(true);
          SetModeButtonsEnabled(false);
          return;
        }
        // Back to the camera's mode and to its controls, then the box.
        SetModeButton(camera_mode_);
        enable_seekcam_->setChecked(true);
        SetJogEnabled(false);
        SetModeButtonsEnabled(true);
        DisplayDeviceError(tr("The camera could not be switched to %1 for jogging.")
                               .arg(ModeName(SeekcamOperationMode::VideoOnly)),
                           result);
      });
  if (!queued) {
    SetModeButton(camera_mode_);
    enable_seekcam_->setChecked(true);
    SetModeButtonsEnabled(true);
  }
}

void SeekcamControlDialog::on_ifcTrackCalibration_clicked() {
  if (!facade_) return;
  facade_->StopMultiSmrMeasurement();
  const auto answer = RunMessageBox(
      this, QMessageBox::Warning, tr("SeekcamControl Warning"),
      tr("You are about to start Track calibration process. Do you want to continue?"),
      QMessageBox::Ok | QMessageBox::Cancel);
  idle_mode_->setChecked(true);
  SetModeButtonsEnabled(false);
  if (answer != QMessageBox::Ok) {
    main_group_->setExclusive(false);
    if (QAbstractButton* checked = main_group_->checkedButton()) checked->setChecked(false);
    main_group_->setExclusive(true);
    return;
  }
  SetJogEnabled(false);
  RunCommand(
      [facade = facade_] {
        return facade->SetSeekcamOperationMode(SeekcamOperationMode::TrackCalibration);
      },
      [this](ErrorType result) {
        TakeModeResult(SeekcamOperationMode::TrackCalibration, result, {});
      });
}

void SeekcamControlDialog::JogBy(float az_step, float el_step, bool dragged,
                                 const QString& what) {
  if (!facade_) return;
  RealTimeInfo info;
  // The device's copy of its latest sample, read at once; angles that were never read must not be
  // sent.
  ErrorType read = facade_->GetRealTimeData(info);
  if (read == ErrorType::Success && (!std::isfinite(info.az) || !std::isfinite(info.el))) {
    read = ErrorType::MeasurementNotValid;
  }
  if (read != ErrorType::Success) {
    if (!dragged || read != ErrorType::OtherTaskOnGoing) {
      DisplayDeviceError(
          tr("The %1 could not be sent: the tracker's angles could not be read.").arg(what), read);
    }
    return;
  }
  // Counted before the send: the jog's own end (customEvent) may come before the send's.
  ++jogs_running_;
  const bool queued = RunCommand(
      [facade = facade_, az = info.az + az_step, el = info.el + el_step] {
        return facade->JogTo(az, el);
      },
      [this, dragged, what](ErrorType sent) {
        // The jog's own end comes later, as a task result (customEvent).
        if (sent == ErrorType::Success) return;
        if (jogs_running_ > 0) --jogs_running_;
        // A drag sends a jog at every move: one refused while the last still runs is the drag
        // going faster than the tracker, and the next move sends again.
        if (!dragged || sent != ErrorType::OtherTaskOnGoing) {
          DisplayDeviceError(tr("The %1 could not be sent.").arg(what), sent);
        }
      });
  // A drag's move while the last jog is being sent is dropped like one the tracker refuses.
  if (!queued && jogs_running_ > 0) --jogs_running_;
}

void SeekcamControlDialog::on_jogup_clicked() {
  JogBy(0.0f, static_cast<float>(jog_value_->value()), false, tr("jog up"));
}
void SeekcamControlDialog::on_jogdown_clicked() {
  JogBy(0.0f, -static_cast<float>(jog_value_->value()), false, tr("jog down"));
}
void SeekcamControlDialog::on_jogleft_clicked() {
  JogBy(static_cast<float>(jog_value_->value()), 0.0f, false, tr("jog left"));
}
void SeekcamControlDialog::on_jogright_clicked() {
  JogBy(-static_cast<float>(jog_value_->value()), 0.0f, false, tr("jog right"));
}

void SeekcamControlDialog::on_reflectiveSMR_clicked() {
  RunCommand(
      [facade = facade_] {
        return facade->SetReflectorType(SeekcamReflectorType::ReflectiveTarget);
      },
      [this](ErrorType result) {
        DisplayDeviceError(tr("The target type could not be set to Reflective Target."), result);
      });
}

void SeekcamControlDialog::on_normalSMR_clicked() {
  RunCommand(
      [facade = facade_] { return facade->SetReflectorType(SeekcamReflectorType::NormalTarget); },
      [this](ErrorType result) {
        DisplayDeviceError(tr("The target type could not be set to Normal Target."), result);
      });
}

void SeekcamControlDialog::mouse_click_slot(float az, float el) {
  if (!item_ || !item_->LeftButtonDown()) return;
  if (manual_smr_->isChecked()) {
    // The click is sent as fractions of the frame's size. A size the camera did not tell when
    // the window opened is asked for again first, so that the click is not lost without a word.
    auto size = std::make_shared<FrameSize>();
    size->width = static_cast<float>(video_width_);
    size->height = static_cast<float>(video_height_);
    // A click while a call runs is dropped, as the controls are disabled.
    RunCommand(
        [facade = facade_, size, az, el] {
          float width = 0.0f;
          float height = 0.0f;
          {
            std::lock_guard<std::mutex> lock(size->mutex);
            width = size->width;
            height = size->height;
          }
          if (!UsableSize(width, height)) {
            const ErrorType read = facade->GetVideoResolution(width, height);
            if (read != ErrorType::Success) return read;
            if (!UsableSize(width, height)) return ErrorType::CommunicationFailed;
            std::lock_guard<std::mutex> lock(size->mutex);
            size->width = width;
            size->height = height;
          }
          return facade->UserClick(std::min(1.0f, std::max(0.0f, az / width)),
                                   std::min(1.0f, std::max(0.0f, el / height)));
        },
        [this, size](ErrorType result) {
          {
            std::lock_guard<std::mutex> lock(size->mutex);
            TakeFrameSize(size->width, size->height);
          }
          DisplayDeviceError(tr("The camera could not take the click on the picture."), result);
        });
  } else if (enable_jog_->isChecked()) {
    press_x_ = az;
    press_y_ = el;
  }
}

void SeekcamControlDialog::mouse_movement_slot(float az, float el) {
  if (!item_ || !item_->LeftButtonDown()) return;
  if (enable_jog_->isChecked()) DragJog(az, el);
}

bool SeekcamControlDialog::DragSteps(float px, float py, float x, float y, double w, double h,
                                     float& az_step, float& el_step) {
  if (x == 0.0f && y == 0.0f) return false;
  float dx = px - x;
  float dy = py - y;
  const float d = std::sqrt(dx * dx + dy * dy);
  if (d < 3.0f) return false;
  if (d <= 15.0f) {
    dx = 0.0f;
    dy = 0.0f;
  } else {
    dx = dx - dx * (15.0f / d);
    dy = dy - dy * (15.0f / d);
  }
  const auto quantise = [](float s) {
    if (std::fabs(s) < 0.2f) return 0.0f;
    if (s >= 0.0f && s < 1.0f) return 0.5f;
    if (s >= -1.0f && s < 0.0f) return -0.5f;
    if (s > 1.0f && s < 2.0f) return 1.0f;
    if (s >= -2.0f && s < -1.0f) return -1.0f;
    return s;
  };
  az_step = quantise(
      static_cast<float>(static_cast<double>(dx) / (w * 0.5) * static_cast<double>(4.5833335f)));
  el_step = quantise(
      static_cast<float>(static_cast<double>(dy) / (h * 0.5) * static_cast<double>(3.9285715f)));
  return true;
}

void SeekcamControlDialog::DragJog(float x, float y) {
  const QRectF bounds = item_->sceneBoundingRect();
  float az_step = 0.0f;
  float el_step = 0.0f;
  if (bounds.width() <= 0.0 || bounds.height() <= 0.0) return;
  if (!DragSteps(press_x_, press_y_, x, y, bounds.width(), bounds.height(), az_step, el_step)) {
    return;
  }
  JogBy(az_step, el_step, true, tr("jog by dragging"));
}

void SeekcamControlDialog::OnFrame(const ImageWithSmr& frame) {
  auto copy = std::make_unique<ImageWithSmr>(frame);
  if (red_first_.load() && !copy->image.empty() && copy->image.type() == CV_8UC3) {
    cv::cvtColor(copy->image, copy->image, cv::COLOR_RGB2BGR);
  }
  std::unique_ptr<QEvent> wake;
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    ++statistics_.received;
    if (mailbox_) ++statistics_.dropped;
    mailbox_ = std::move(copy);
    if (!event_pending_) {
      event_pending_ = true;
      // Made under the mailbox lock: the GUI thread looks at the event only under it.
      wake = std::make_unique<QEvent>(kFrameEvent);
    }
  }
  // The callback never waits for the GUI thread: one event stands for whatever frame is latest
  // when the GUI thread gets to it.
  if (wake) {
    const QtHandOffScope posting;
    QCoreApplication::postEvent(this, wake.release());
  }
}

void SeekcamControlDialog::customEvent(QEvent* event) {
  if (TakeFrame(event)) return;
  if (event->type() != kJogEndEvent) {
    QWidget::customEvent(event);
    return;
  }
  // Only the ends of this window's own jogs: the host may turn the tracker too.
  if (jogs_running_ == 0) return;
  --jogs_running_;
  DisplayDeviceError(tr("The tracker did not carry out the jog."),
                     static_cast<const JogEndEvent*>(event)->Error());
}

bool SeekcamControlDialog::TakeFrame(const QEvent* event) {
  std::unique_ptr<ImageWithSmr> frame;
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    if (event->type() != kFrameEvent) return false;
    event_pending_ = false;
    frame = std::move(mailbox_);
  }
  if (frame && !closed_.load()) RenderFrame(*frame);
  return true;
}

void SeekcamControlDialog::RenderFrame(const ImageWithSmr& frame) {
  if (frame.image.empty() || frame.image.rows == 0 || frame.image.cols == 0 ||
      frame.image.type() != CV_8UC3) {
    return;
  }
  // The picture shown is the frame red first with the marks and the status line drawn over it,
  // built in one pass into the picture's own buffer.
  QImage painted(frame.image.cols, frame.image.rows, QImage::Format_RGB888);
  if (painted.isNull()) return;
  cv::Mat sum(frame.image.rows, frame.image.cols, CV_8UC3, painted.bits(),
              static_cast<std::size_t>(painted.bytesPerLine()));
  cv::cvtColor(frame.image, sum, cv::COLOR_BGR2RGB);
  const std::size_t count = std::min(frame.smr.x.size(), frame.smr.y.size());
  for (std::size_t i = 0; i < count; ++i) {
    const float fx = frame.smr.x[i];
    const float fy = frame.smr.y[i];
    // Fractions outside the frame or not finite come from a faulty camera; they mark nothing.
    if (!std::isfinite(fx) || !std::isfinite(fy) || fx < 0.0f || fx > 1.0f || fy < 0.0f ||
        fy > 1.0f) {
      continue;
    }
    const cv::Point centre(static_cast<int>(static_cast<float>(frame.image.cols) * fx),
                           static_cast<int>(static_cast<float>(frame.image.rows) * fy));
    // Drawn over the picture, not added to it: a bright reflector's image (white, or larger than
    // the circle) would swallow an added yellow. The dark edge on both sides keeps the yellow
    // ring apart from a yellow or white background.
    cv::circle(sum, centre, kMarkRadius, kMarkEdgeRgb, kMarkWidth + 2 * kMarkEdgeWidth, cv::LINE_8);
    cv::circle(sum, centre, kMarkRadius, kMarkRgb, kMarkWidth, cv::LINE_8);
  }
  // The frame came from the mailbox and is not used after this: its pixels are kept, not copied.
  last_frame_ = frame.image;

  std::lock_guard<std::mutex> lock(token_->mutex);
  {
    QPainter painter(&painted);
    // The status line's colour as it always came out on screen (painted blue-last on the
    // blue-first frame, then turned red first).
    painter.setPen(QColor(255, 0, 0));
    QFont font("Helvetica", 28, 75, false);
    font.setStyleHint(QFont::SansSerif);
    painter.setFont(font);
    painter.drawText(painted.rect(), Qt::AlignLeft | Qt::AlignTop,
                     QString::fromStdString(token_->status));
  }
  if (item_) {
    last_picture_ = painted;
    item_->setPixmap(QPixmap::fromImage(last_picture_));
    video_view_->fitInView(item_, Qt::KeepAspectRatio);
    WatchForStalePicture();
  }
  std::lock_guard<std::mutex> counting(mailbox_mutex_);
  ++statistics_.displayed;
}

FrameStatistics SeekcamControlDialog::Statistics() const {
  std::lock_guard<std::mutex> lock(mailbox_mutex_);
  return statistics_;
}

void SeekcamControlDialog::on_saveImage_clicked() {
  const QString chosen = AskSaveFileName(this, tr("Save image"), QString(),
                                         tr("PNG Image Format (*.png);;All Files (*)"));
  if (chosen.isEmpty()) return;
  // The latest frame shown when the name is chosen; the dialog keeps the video running.
  const cv::Mat snapshot = last_frame_.clone();
  if (snapshot.empty()) {
    RunMessageBox(this, QMessageBox::Warning, tr("Save image"),
                  tr("No video frame has been received yet."));
    return;
  }
  QString name = chosen;
  if (QFileInfo(name).suffix().isEmpty()) name += ".png";
  std::vector<unsigned char> bytes;
  QString reason;
  try {
    const std::string extension = "." + QFileInfo(name).suffix().toStdString();
    if (!cv::imencode(extension, snapshot, bytes)) reason = tr("the picture could not be encoded");
  } catch (const cv::Exception& error) {
    reason = QString::fromUtf8(error.what());
  }
  if (reason.isEmpty()) {
    // Written beside the target and renamed, so a failure leaves no half-written picture.
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
      reason = file.errorString();
    }
  }
  if (!reason.isEmpty()) {
    RunMessageBox(this, QMessageBox::Critical, tr("Save image"),
                  tr("The image could not be saved to %1: %2").arg(name, reason));
  }
}

QString SeekcamControlDialog::WizardWork() const {
  if (!facade_) return QString();
  DrelWizard* wizard = facade_->Windows()->wizard.data();
  if (!wizard || !wizard->WouldDiscardMeasurements()) return QString();
  // A host may end its run with this window (the demo closes the wizard once it has closed).
  return wizard->currentId() == DrelWizard::kResultPageId
             ? tr("The Full DREL check holds a result that has not been written to the tracker. "
                  "If the program closes the check with this window, the result is discarded.")
             : tr("The Full DREL check holds measured positions. If the program closes the check "
                  "with this window, they are discarded.");
}

void SeekcamControlDialog::closeEvent(QCloseEvent* event) {
  if (!isVisible()) return;
  QMessageBox question(QMessageBox::Question, tr("Seekcam Control Window"),
                       tr("Are you sure you want to exit?"), QMessageBox::Yes | QMessageBox::No,
                       this);
  question.setDefaultButton(QMessageBox::No);
  question.setInformativeText(WizardWork());
  const auto answer = ModalGuard::Ask(question);
  if (answer != QMessageBox::Yes) {
    event->ignore();
    return;
  }
  Teardown();
  if (facade_) facade_->CameraWindowClosing();
  QWidget::closeEvent(event);
  event->accept();
  MarkClosed();
}

void SeekcamControlDialog::CloseSilently() {
  if (ModalGuard::IsBusy(this)) {
    // A box beneath may stand on the picture item (a drag's jog): the destructor tears down then.
    // What the window leaves to do on the device is given now, before a newer window's calls,
    // and the window, which is never shown again, starts nothing more.
    QueueClosingStop();
    commands_->Stop();
  } else {
    Teardown();
  }
  hide();
  MarkClosed();
}

void SeekcamControlDialog::Detach() {
  // The facade is going: its destructor waits for the call under way, drops the rest and stops a
  // multi-SMR run beside them (DeviceCommandWorker::FinishCallsOf), on its own thread; no end
  // reaches this window any more.
  commands_->Stop();
  if (!facade_) return;
  facade_->RemoveVideoStreamCallbackFunction(this);
  facade_->RemoveJogEndCallbackFunction(this);
  {
    std::lock_guard<std::mutex> lock(token_->mutex);
    token_->valid = false;
  }
  facade_ = nullptr;
}

void SeekcamControlDialog::MarkClosed() {
  closed_.store(true);
  closed_latch_->Set();
  emit closing_confirmed();
}

void SeekcamControlDialog::Teardown() {
  if (connected_) {
    disconnect(this, &SeekcamControlDialog::mouse_movement_signal, this,
               &SeekcamControlDialog::mouse_movement_slot);
    disconnect(this, &SeekcamControlDialog::mouse_click_signal, this,
               &SeekcamControlDialog::mouse_click_slot);
    connected_ = false;
  }
  // Once this returns no frame callback runs or will run, so the mailbox can be emptied for good.
  // Only the window's own: a newer window of the facade may have registered its own meanwhile.
  if (facade_) {
    facade_->RemoveVideoStreamCallbackFunction(this);
    facade_->RemoveJogEndCallbackFunction(this);
  }
  QCoreApplication::removePostedEvents(this, kJogEndEvent);
  jogs_running_ = 0;
  // A call still running ends unseen; the controls are set afresh when the window shows again.
  ReleaseControls();
  ++command_number_;
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    mailbox_.reset();
    event_pending_ = false;
  }
  QCoreApplication::removePostedEvents(this, kFrameEvent);
  stale_timer_->stop();
  stale_notice_->hide();
  QueueClosingStop();
  {
    std::lock_guard<std::mutex> lock(token_->mutex);
    token_->valid = false;
  }
  if (item_) {
    item_->SetPressCallback({});
    item_->SetMoveCallback({});
    delete item_;
    item_ = nullptr;
  }
  if (scene_) {
    video_view_->setScene(nullptr);
    delete scene_;
    scene_ = nullptr;
  }
}

void SeekcamControlDialog::QueueClosingStop() {
  if (closing_stop_queued_ || !facade_) return;
  closing_stop_queued_ = true;
  // Queued behind a start still waiting for the tracker, so that the start it follows cannot
  // leave a measurement running; and off the GUI thread, since the stop waits for the measurement.
  commands_->RunAtClose([facade = facade_] { return facade->StopMultiSmrMeasurement(); });
}

void SeekcamControlDialog::WaitForClose() {
  if (QThread::currentThread() != thread()) {
    while (!closed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (!closed_.load()) {
    QEventLoop loop;
    connect(this, &SeekcamControlDialog::closing_confirmed, &loop, &QEventLoop::quit);
    // The host may delete the window from within this loop without the user's confirmation.
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    if (!closed_.load()) loop.exec();
  }
  QEventLoop after;
  QTimer::singleShot(kAfterCloseMs, &after, &QEventLoop::quit);
  after.exec();
}

}  // namespace tovik::lt

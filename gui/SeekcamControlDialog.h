// The camera control window: live video with reflector marks, camera modes, jogging,
// click-to-aim, multi-SMR measurement and snapshots.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeekcamDeviceAccess.h"

class QButtonGroup;
class QCloseEvent;
class QGraphicsScene;
class QGraphicsView;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;

namespace tovik::common {
class TovikGraphicsPixmapItem;
}

namespace tovik::lt {

class DeviceCommandWorker;
class FacadeCore;

// The user value of a running multi-SMR measurement. It outlives the window (a process-wide list
// keeps every token), so a result that arrives while or after the window goes finds valid memory;
// an invalidated token takes no more results.
struct MultiSmrToken {
  std::mutex mutex;
  std::string status;
  std::uint32_t counter = 0;
  bool valid = true;

  static std::shared_ptr<MultiSmrToken> Make();
};

// Counters of the frame path, for tests and benchmarks.
struct FrameStatistics {
  std::uint64_t received = 0;   // frames handed to the video callback
  std::uint64_t displayed = 0;  // frames drawn on the GUI thread
  std::uint64_t dropped = 0;    // frames replaced in the mailbox before the GUI thread took them
};

// Set once a showing of the window has ended: the user confirmed closing it, it was torn down
// without asking, or it was deleted. A thread other than the window's holds on to it to wait for
// the close without touching the window, which may be deleted meanwhile.
// Thread: any.
class WindowClosedLatch {
 public:
  void Set();
  bool IsSet() const;
  // Waits until set or until `limit` has passed; true when set.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable set_cv_;
  bool set_ = false;
};

// How long the window goes without a new picture before it says so over the last one; the notice
// goes when pictures come again.
constexpr std::chrono::milliseconds kStalePictureAfter{2000};

// Device calls that wait for the tracker or the camera run on the window's worker (see
// DeviceCommandWorker); while one started by a control runs, the controls that would start another
// are disabled, and its end (a mode taken or refused, a jog sent or refused) is handled on the GUI
// thread when it comes, as a jog's own end is.
// Thread: every member on the GUI thread, except the video callback (camera video thread), the
// multi-SMR callback (measurement thread), which only touch the mailbox and the token, and the
// jog-end callback (task-result delivery), which only posts an event.
class SeekcamControlDialog : public QWidget {
  Q_OBJECT

 public:
  explicit SeekcamControlDialog(std::shared_ptr<FacadeCore> facade);
  ~SeekcamControlDialog() override;

  // Checks the button of modes 0 to 3 and takes it as the camera's mode, to which a refused mode
  // change returns the buttons; no slot runs and nothing is sent.
  void SetModeButton(const SeekcamOperationMode& mode);
  // Frames of the legacy camera are red first; they are turned blue first on arrival.
  void SetFramesRedFirst(bool red_first) { red_first_.store(red_first); }
  // Runs an event loop until the user has confirmed closing, then about 1.5 s more. On another
  // thread than the window's it only waits for the confirmation.
  void WaitForClose();
  // Tears the window down without asking (facade destruction, the application going away).
  void CloseSilently();
  // Lets go of the facade, which has gone or is going while the window may stay a little longer (a
  // box of it still waits beneath the caller): its calls end without the window and nothing it
  // does afterwards reaches the facade. Controls then start nothing. Never waits for the device.
  void Detach();
  bool IsClosed() const { return closed_.load(); }
  // The latch of the current showing (a new one after each confirmed close that is shown again).
  // Thread: the window's.
  std::shared_ptr<WindowClosedLatch> ClosedLatch() const { return closed_latch_; }

  // Inspection for tests and benchmarks.
  FrameStatistics Statistics() const;
  std::string StatusText() const;
  std::uint32_t PointCounter() const;
  common::TovikGraphicsPixmapItem* PictureItem() const { return item_; }
  QGraphicsView* VideoView() const { return video_view_; }
  cv::Mat LastFrame() const { return last_frame_; }     // blue first, as received
  QImage LastPicture() const { return last_picture_; }  // as displayed (red first)
  void SetPressPoint(float x, float y) { press_x_ = x, press_y_ = y; }
  // Whether the notice of a stale picture is shown, and its text.
  bool StaleNoticeShown() const;
  QString StaleNoticeText() const;
  // Replaces kStalePictureAfter (tests); takes effect at the next picture or show.
  void SetStaleInterval(std::chrono::milliseconds interval);

  // The video callback's body: keeps a copy of the frame as the latest and posts one event when
  // none is pending. Never waits for the GUI thread. Thread: any.
  void OnFrame(const ImageWithSmr& frame);

  // The multi-SMR measurement callback; `user` is a MultiSmrToken.
  static void OnMultiSmrResult(const MeasurementResult& result, void* user);
  // The drag-to-jog rule: the (azimuth, elevation) steps for a drag from (px, py) to (x, y) on a
  // picture of width w and height h; false when nothing is to be sent.
  static bool DragSteps(float px, float py, float x, float y, double w, double h, float& az_step,
                        float& el_step);

 signals:
  void mouse_movement_signal(float x, float y);
  void mouse_click_signal(float x, float y);
  void closing_confirmed();

 public slots:
  void OnShowClicked();

 private slots:
  void on_singleSMR_clicked();
  void on_multiSMR_clicked();
  void on_manualSMR_clicked();
  void mouse_movement_slot(float az, float el);
  void mouse_click_slot(float az, float el);
  void on_saveImage_clicked();
  void on_jogup_clicked();
  void on_jogright_clicked();
  void on_jogdown_clicked();
  void on_jogleft_clicked();
  void on_reflectiveSMR_clicked();
  void on_normalSMR_clicked();
  void on_enableSeekcam_clicked();
  void on_ifcTrackCalibration_clicked();
  void on_enableJog_clicked();
  void on_idleMode_clicked();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void customEvent(QEvent* event) override;

 private:
  void BuildForm();
  void Initialize();
  void ReadVideoResolution();
  // Keeps a frame size the camera told, when it is usable.
  void TakeFrameSize(float width, float height);
  // Sends a jog by the steps from the tracker's angles on the worker; a refused read or send shows
  // the error box, except a drag's jog refused while the last one still runs.
  // `what` names the jog in the box ("jog up").
  void JogBy(float az_step, float el_step, bool dragged, const QString& what);
  void DragJog(float x, float y);
  // The error box: `action` says what failed, in words; nothing for Success.
  void DisplayDeviceError(const QString& action, ErrorType code);
  // The end of a change to `mode`: taken as the camera's mode, or refused, which checks the
  // button of the mode the camera is in again and shows the error box with `action` (empty: the
  // mode the camera did not take).
  void TakeModeResult(SeekcamOperationMode mode, ErrorType result, const QString& action);
  // Back from "Enable Jog" to the camera's controls, the jog controls off.
  void LeaveJogging();
  bool TakeFrame(const QEvent* event);  // GUI thread; false when it is not the frame event
  void RenderFrame(const ImageWithSmr& frame);
  void Teardown();
  // Gives the worker the multi-SMR stop of the window's closing, once a showing.
  void QueueClosingStop();
  void SetModeButtonsEnabled(bool enabled);
  // Runs `call` on the worker with the enabled controls that start device calls disabled, and
  // enables them again before `end` gets its result; false (nothing runs) when another such call
  // runs.
  bool RunCommand(std::function<ErrorType()> call, std::function<void(ErrorType)> end);
  void ReleaseControls();
  void SetJogEnabled(bool enabled);
  void SetStatus(const std::string& text, bool reset_counter);
  void WatchForStalePicture();
  void MarkClosed();
  // What the facade's wizard would lose were it closed now, for the exit question; empty when
  // nothing.
  QString WizardWork() const;

  // The facade's core, shared with the calls; null once detached.
  std::shared_ptr<FacadeCore> facade_;
  common::TovikGraphicsPixmapItem* item_ = nullptr;
  float press_x_ = 0.0f;
  float press_y_ = 0.0f;
  std::uint32_t video_width_ = 0;
  std::uint32_t video_height_ = 0;
  // The mode the camera was last set to or reported in (modes 0 to 3).
  SeekcamOperationMode camera_mode_ = SeekcamOperationMode::VideoOnly;
  // Jogs sent whose task has not ended yet; their failed ends show the error box.
  int jogs_running_ = 0;
  // Runs the device calls that may wait; stopped before the window goes (the calls given are
  // still made, without the window).
  DeviceCommandWorker* commands_ = nullptr;
  // The controls RunCommand disabled, while its call runs; the call's number.
  std::vector<QPointer<QWidget>> held_controls_;
  bool command_running_ = false;
  std::uint64_t command_number_ = 0;
  std::shared_ptr<MultiSmrToken> token_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<WindowClosedLatch> closed_latch_ = std::make_shared<WindowClosedLatch>();
  std::atomic<bool> red_first_{false};
  QGraphicsScene* scene_ = nullptr;
  bool connected_ = false;
  bool closing_stop_queued_ = false;  // this showing's closing stop is on the worker

  // One-slot mailbox between the video thread and the GUI thread.
  mutable std::mutex mailbox_mutex_;
  std::unique_ptr<ImageWithSmr> mailbox_;
  bool event_pending_ = false;
  FrameStatistics statistics_;

  cv::Mat last_frame_;
  QImage last_picture_;

  // Widgets of the form (children of the window).
  QRadioButton* enable_seekcam_ = nullptr;
  QGroupBox* seekcam_modes_ = nullptr;
  QRadioButton* idle_mode_ = nullptr;
  QRadioButton* single_smr_ = nullptr;
  QRadioButton* multi_smr_ = nullptr;
  QRadioButton* manual_smr_ = nullptr;
  QGroupBox* reflector_type_ = nullptr;
  QRadioButton* reflective_smr_ = nullptr;
  QRadioButton* normal_smr_ = nullptr;
  QRadioButton* track_calibration_ = nullptr;
  QRadioButton* enable_jog_ = nullptr;
  QPushButton* jog_up_ = nullptr;
  QPushButton* jog_right_ = nullptr;
  QPushButton* jog_left_ = nullptr;
  QPushButton* jog_down_ = nullptr;
  QSpinBox* jog_value_ = nullptr;
  QPushButton* save_image_ = nullptr;
  QGraphicsView* video_view_ = nullptr;
  QButtonGroup* main_group_ = nullptr;
  QButtonGroup* modes_group_ = nullptr;
  QButtonGroup* target_group_ = nullptr;
  // Over the picture while no new one has come for the stale interval.
  QLabel* stale_notice_ = nullptr;
  QTimer* stale_timer_ = nullptr;
};

}  // namespace tovik::lt

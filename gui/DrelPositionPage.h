// Position pages A to D of the volumetric-check wizard.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QWizardPage>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "SeekcamDeviceAccess.h"

class ImageItem;
class QGraphicsScene;
class QGraphicsTextItem;
class QGraphicsView;
class QLineEdit;

namespace tovik::lt {

class DrelWizard;
class FacadeCore;

// What sets one position apart from the others.
struct DrelPosition {
  int index;           // 0 to 3 for A to D; also the page id less one
  float min_distance;  // the distance must be above this (A: none)
  float max_distance;  // and below this (B: none)
  float elevation;     // target elevation, degrees
  float tolerance;     // inclusive band around it
  const char* title;
  const char* watermark;
  const char* field;
  bool error_box_first;  // B to D show the error box before the arrow cursor returns
};

// One position of the check. Watches the tracker's sample every 200 ms, offers "Pick" while the
// reflector sits where the position requires, runs the two-face measurement and stores its record
// in the wizard, then moves on by itself.
// Thread: the GUI thread, except OnTaskResult (the task-result delivery), which only stores the
// result under the page lock: a volumetric-check measurement's end, once the page's measurement
// call has started on the wizard's worker.
class DrelPositionPage : public QWizardPage {
  Q_OBJECT

 public:
  DrelPositionPage(const DrelPosition& position, std::shared_ptr<FacadeCore> facade,
                   QWidget* parent);
  ~DrelPositionPage() override;

  int nextId() const override { return position_.index + 2; }
  void setVisible(bool visible) override;

  void UpdatePositionCheck();
  void OnTaskResult(const TaskResult& result);
  // Lets go of the facade, which is about to go (see DrelWizard::Detach): no tick, no call.
  void Detach();

  // How long a measurement may run before the page aborts it.
  static void SetMeasurementTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds MeasurementTimeout();

  // A reading older than this (no new sample from the tracker) is shown as not current: greyed,
  // the "not current" picture, no "Pick".
  static constexpr std::chrono::milliseconds kStaleAfter{1000};
  // The clock the page measures sample age and measurement time with (steady_clock by default);
  // tests step it instead of waiting.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClock(Clock clock);

  // Inspection for tests.
  bool IsMeasuring() const { return measuring_; }
  bool PickOffered() const;
  bool IsStale() const { return stale_; }
  QString StatusPicture() const { return status_picture_; }
  QString DistanceText() const;
  QString ElevationText() const;
  QGraphicsView* View() const { return view_; }

 signals:
  void DisplayErrorMessageSignal(tovik::lt::ErrorType error_code);
  void EnableDisableUiSignal(bool enable);

 private slots:
  void on_CustomBtn_clicked(int which);
  void DisplayErrorMessageSlot(tovik::lt::ErrorType error_code);
  void EnableDisableUiSlot(bool enable);

 protected:
  void timerEvent(QTimerEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  DrelWizard* Wizard() const;
  // Runs `call` on the wizard's worker, `end` (may be empty) getting its result on the GUI thread.
  void RunCommand(std::function<ErrorType()> call, std::function<void(ErrorType)> end);
  void OfferPick(bool offer);
  void FinishMeasurement(bool success, ErrorType error);
  // Greys the last reading and shows the "not current" picture.
  void ShowStale();
  void ShowPicture(const QString& picture);

  DrelPosition position_;
  QWidget* parent_;
  QGraphicsScene* scene_;
  QGraphicsTextItem* distance_label_;
  QGraphicsTextItem* elevation_label_;
  QGraphicsTextItem* distance_value_;
  QGraphicsTextItem* elevation_value_;
  QImage status_image_;
  QString status_picture_;
  ImageItem* image_item_;
  QBasicTimer timer_;
  std::shared_ptr<FacadeCore> facade_;  // null once detached
  // What failed, in words, for the next error box (empty: the measurement at this position).
  QString error_action_;
  bool measuring_ = false;
  bool field_registered_ = false;
  std::chrono::steady_clock::time_point measuring_since_;
  Clock clock_;
  // 0 until a sample with a time stamp was read.
  std::uint32_t last_stamp_ = 0;
  std::chrono::steady_clock::time_point last_fresh_;  // when last_stamp_ was first read
  bool stale_ = false;
  QString distance_text_;  // the last reading shown, plain
  QString elevation_text_;
  QGraphicsView* view_ = nullptr;
  QLineEdit* dummy_ = nullptr;

  mutable std::mutex page_mutex_;  // the two members below
  TaskResult received_;
  // Set on the worker as the measurement's call starts: only an end handed on after that is the
  // measurement's own (an earlier one, such as a closed wizard's, may end while the call waits).
  std::shared_ptr<std::atomic<bool>> call_started_ = std::make_shared<std::atomic<bool>>(false);
};

// The four positions, each its own page class.
class DrelPosA : public DrelPositionPage {
 public:
  DrelPosA(std::shared_ptr<FacadeCore> facade, QWidget* parent);
};
class DrelPosB : public DrelPositionPage {
 public:
  DrelPosB(std::shared_ptr<FacadeCore> facade, QWidget* parent);
};
class DrelPosC : public DrelPositionPage {
 public:
  DrelPosC(std::shared_ptr<FacadeCore> facade, QWidget* parent);
};
class DrelPosD : public DrelPositionPage {
 public:
  DrelPosD(std::shared_ptr<FacadeCore> facade, QWidget* parent);
};

}  // namespace tovik::lt

Q_DECLARE_METATYPE(tovik::lt::ErrorType)

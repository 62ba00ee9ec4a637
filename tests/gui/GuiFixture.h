// Test fixture of beamview: a device on the simulated model-80 tracker with its camera, the facade,
// a fresh current directory, and helpers that answer modal boxes and dialogs through their widgets.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerDevice.h"
#include "SeekcamDeviceAccess.h"
#include "TaskResult.h"
#include "support/ScratchDirectory.h"
#include "tracker_sim/TrackerWithCamera.h"

namespace tovik::testing {

using Clock = std::chrono::steady_clock;

// Processes events until `condition` holds or the limit passes.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// As PumpUntil, and carries out the deletions a host's own event loop would (deleteLater called
// outside any event loop waits for one otherwise).
inline bool PumpWithDeletionsUntil(const std::function<bool()>& condition,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return PumpUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return condition();
      },
      limit);
}

// A host thread, joined however the test ends.
struct JoinedThread {
  std::thread thread;
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
};

// Accepts the file dialog with `name` typed into its own field, as a user would.
inline void AcceptFileDialog(QFileDialog* dialog, const QString& name) {
  dialog->selectFile(name);
  if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) edit->setText(name);
  QMetaObject::invokeMethod(dialog, "accept");
}

// Watches the modal widgets. When the one `is_the_box` picks shows, calls `host_call` once from a
// thread of its own, as a host closes or opens windows: the call's work reaches the application's
// thread inside the box's own event loop. Every other modal widget goes to `on_the_way` (the
// user's steps before that box).
class HostCallUnderBox {
 public:
  HostCallUnderBox(std::function<bool(QWidget*)> is_the_box,
                   std::function<lt::ErrorType()> host_call,
                   std::function<void(QWidget*)> on_the_way)
      : is_the_box_(std::move(is_the_box)),
        host_call_(std::move(host_call)),
        on_the_way_(std::move(on_the_way)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  bool BoxSeen() const { return box_seen_; }
  bool Called() const { return called_.load(); }
  lt::ErrorType Result() const { return result_.load(); }
  void Join() {
    if (host_.thread.joinable()) host_.thread.join();
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (!is_the_box_(modal)) {
      on_the_way_(modal);
      return;
    }
    if (box_seen_) return;
    box_seen_ = true;
    host_.thread = std::thread([this] {
      result_ = host_call_();
      called_ = true;
    });
  }

  std::function<bool(QWidget*)> is_the_box_;
  std::function<lt::ErrorType()> host_call_;
  std::function<void(QWidget*)> on_the_way_;
  QTimer timer_;
  bool box_seen_ = false;
  std::atomic<bool> called_{false};
  std::atomic<lt::ErrorType> result_{lt::ErrorType::InternalError};
  JoinedThread host_;  // last: joined before the rest goes
};

// Measures how long the GUI thread is held: a timer ticks every few milliseconds, and the longest
// gap between two ticks (or since the last tick, while held now) is how long no event was handled.
class GuiThreadWatch {
 public:
  GuiThreadWatch() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    last_ = Clock::now();
    timer_.start();
  }
  // The longest hold since the watch started, counting one still going on.
  std::chrono::milliseconds Longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(longest_, Clock::now() - last_));
  }

 private:
  void Tick() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }

  QTimer timer_;
  Clock::time_point last_;
  Clock::duration longest_{};
};

// Answers the modal boxes and file dialogs that come up, in order, by clicking their widgets.
// Each answer is a function given the modal widget; it returns true when it handled it.
class ModalAnswerer {
 public:
  struct Seen {
    QString title;
    QString text;
    QString detail;
    QString informative;
  };

  ModalAnswerer() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  // Clicks the message box's button of `which`.
  void AnswerBox(QMessageBox::StandardButton which) {
    answers_.push_back([this, which](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box) return false;
      Record(box);
      QAbstractButton* button = box->button(which);
      if (!button) return false;
      button->click();
      return true;
    });
  }
  // Presses `key` in the message box, as an operator would.
  void AnswerBoxByKey(Qt::Key key) {
    answers_.push_back([this, key](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box) return false;
      Record(box);
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(box, &press);
      return true;
    });
  }
  // Types `name` into the file dialog and accepts it; an empty name cancels.
  void AnswerFileDialog(const QString& name) {
    answers_.push_back([this, name](QWidget* widget) {
      auto* dialog = qobject_cast<QFileDialog*>(widget);
      if (!dialog) return false;
      ++file_dialogs_;
      proposed_.push_back(dialog->selectedFiles().value(0));
      if (name.isEmpty()) {
        dialog->reject();
      } else {
        AcceptFileDialog(dialog, name);
      }
      return true;
    });
  }

  const std::vector<Seen>& Boxes() const { return seen_; }
  int FileDialogs() const { return file_dialogs_; }
  const std::vector<QString>& Proposed() const { return proposed_; }
  bool AllAnswered() const { return answers_.empty(); }
  // Boxes that came up with no answer left were dismissed and counted here.
  int Unexpected() const { return unexpected_; }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (!answers_.empty() && answers_.front()(modal)) {
      answers_.erase(answers_.begin());
      return;
    }
    if (answers_.empty()) {
      ++unexpected_;
      std::printf("unanswered modal %s '%s'\n", modal->metaObject()->className(),
                  modal->windowTitle().toStdString().c_str());
      if (auto* box = qobject_cast<QMessageBox*>(modal)) Record(box);
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    }
  }
  void Record(QMessageBox* box) {
    seen_.push_back({box->windowTitle(), box->text(), box->detailedText(), box->informativeText()});
  }

  QTimer timer_;
  std::vector<std::function<bool(QWidget*)>> answers_;
  std::vector<Seen> seen_;
  std::vector<QString> proposed_;
  int file_dialogs_ = 0;
  int unexpected_ = 0;
};

// Dismisses a modal box or dialog that nobody answered for a long time, and fails the test with
// its text: a box that no answerer expected would otherwise block the test in its event loop
// until the test's own time-out. Answerers poll every 20 ms, so they always come first.
class StuckModalGuard {
 public:
  explicit StuckModalGuard(std::chrono::milliseconds patience = std::chrono::seconds(15))
      : patience_(patience) {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
      seen_ = nullptr;
      return;
    }
    if (modal != seen_) {
      seen_ = modal;
      since_ = Clock::now();
      return;
    }
    if (Clock::now() - since_ < patience_) return;
    QString text = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) text += ": " + box->text();
    ADD_FAILURE() << "unanswered modal " << modal->metaObject()->className() << " '"
                  << text.toStdString() << "'";
    seen_ = nullptr;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  }

  QTimer timer_;
  std::chrono::milliseconds patience_;
  QWidget* seen_ = nullptr;
  Clock::time_point since_;
};

// Records task results handed to the device's task callback.
class TaskEnds {
 public:
  static void Callback(const lt::TaskResult& result, void* self) {
    auto* ends = static_cast<TaskEnds*>(self);
    std::lock_guard<std::mutex> lock(ends->mutex_);
    ends->results_.push_back(result);
  }
  bool Has(lt::TaskMode mode, lt::ErrorType* error = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& result : results_) {
      if (result.task_mode == mode) {
        if (error) *error = result.error_type;
        return true;
      }
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<lt::TaskResult> results_;
};

// A connected device on the simulated model-80 tracker and camera, and a facade for it.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDirectory>("beamview");
    ASSERT_FALSE(scratch_->Path().empty());
    current_ = std::make_unique<CurrentDirectory>(scratch_->Path());
  }

  void TearDown() override {
    facade_.reset();
    device_.reset();
    if (pair_) pair_->Stop();
    current_.reset();
    scratch_.reset();
  }

  void StartSimulators(double frame_rate = 30.0, int model = 80) {
    sim::CameraSimulatorOptions camera_options;
    camera_options.frame_rate_hz = frame_rate;
    sim::TrackerSimulatorOptions tracker_options;
    tracker_options.stream_rate_hz = 500.0;
    pair_ = std::make_unique<sim::TrackerWithCamera>(tracker_options, camera_options);
    sim::TrackerState state;
    state.model_number = model;
    state.op_mode = LaserTrackerCommunication::Tracking;
    state.tracking = true;
    state.az = 10.0f;
    state.el = 20.0f;
    state.distance = 2000.0f;
    pair_->Tracker().SetState(state);
    pair_->Camera().SetScript({{-500.0f, 3000.0f, 100.0f, 0.25f, 0.5f},
                               {0.0f, 3000.0f, 300.0f, 0.5f, 0.25f},
                               {500.0f, 3000.0f, 100.0f, 0.75f, 0.5f}});
    ASSERT_TRUE(pair_->Start());
  }

  // Connects a device to the simulators; false when the connect task failed.
  bool ConnectDevice() {
    if (!device_) device_ = std::make_shared<lt::LaserTrackerDevice>(scratch_->Path().c_str());
    if (device_->Connect(&TaskEnds::Callback, &ends_, "127.0.0.1") != lt::ErrorType::Success) {
      return false;
    }
    lt::ErrorType error = lt::ErrorType::InternalError;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ends_.Has(lt::TaskMode::Connect, &error) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return error == lt::ErrorType::Success;
  }

  void MakeFacade() { facade_ = std::make_unique<lt::SeekcamDeviceAccess>(device_, nullptr); }

  sim::TrackerSimulator& Tracker() { return pair_->Tracker(); }
  sim::CameraSimulator& Camera() { return pair_->Camera(); }

  std::unique_ptr<ScratchDirectory> scratch_;
  std::unique_ptr<CurrentDirectory> current_;
  std::unique_ptr<sim::TrackerWithCamera> pair_;
  std::shared_ptr<lt::LaserTrackerDevice> device_;
  std::unique_ptr<lt::SeekcamDeviceAccess> facade_;
  TaskEnds ends_;
};

}  // namespace tovik::testing

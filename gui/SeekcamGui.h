// The Qt side of beamview: makes sure a QApplication exists and owns the two windows.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "SeekcamDeviceAccess.h"

namespace tovik::lt {

class SeekcamControlDialog;
class DrelWizard;
class FacadeCore;

// How often a caller waiting for the camera window on another thread than the application's
// looks whether the application has gone meanwhile.
constexpr std::chrono::milliseconds kClosePollInterval{100};

// The windows of one facade. It outlives the holder below while their closing waits to be handed
// to the application's thread. Thread: the application's, except application_gone.
struct WindowSet {
  QPointer<SeekcamControlDialog> control_window;
  QPointer<DrelWizard> wizard;
  // Windows closed or replaced while a box of theirs ran, not deleted yet.
  std::vector<QPointer<SeekcamControlDialog>> going_windows;
  std::vector<QPointer<DrelWizard>> going_wizards;
  // Set on the application's thread when it goes; read by callers on any thread.
  std::atomic<bool> application_gone{false};
  // Its holder has gone (under the registry's lock): the application's going forgets it.
  bool orphaned = false;
};

// Owns the camera window and the wizard. Every operation that touches a widget runs on the Qt
// application's thread: called there it runs at once; called elsewhere it is handed over and waited
// for a bounded time. When the application object goes away first, its windows are deleted with
// it and no widget is touched afterwards. Destroyed, it closes and deletes the windows at once on
// the application's thread; elsewhere it hands that to the application's thread and does not wait.
class SeekcamGui : public QObject {
  Q_OBJECT

 public:
  explicit SeekcamGui(QString library_path);
  ~SeekcamGui() override;

  int EnsureApplication();
  ErrorType ShowControlWindow(const std::shared_ptr<FacadeCore>& facade,
                              const SeekcamOperationMode& mode);
  ErrorType ShowCalibrationWizard(const std::shared_ptr<FacadeCore>& facade);
  ErrorType CloseControlWindow();
  ErrorType CloseCalibrationWizard();
  ErrorType WaitForControlWindowClosing();
  ErrorType ApplyMode(const SeekcamOperationMode& mode);

  SeekcamControlDialog* ControlWindow() const;
  DrelWizard* Wizard() const;
  const std::shared_ptr<WindowSet>& Windows() const { return windows_; }

  // The holder behind a facade (for tests).
  static SeekcamGui* Of(SeekcamDeviceAccess& facade) { return facade.gui_.get(); }
  // The core behind a facade, which its windows are made with (for tests).
  static std::shared_ptr<FacadeCore> CoreOf(SeekcamDeviceAccess& facade) { return facade.core_; }

  // How long a call from another thread waits for the application's thread to take its work.
  static void SetHandOverTimeout(std::chrono::milliseconds timeout);

 private:
  static void ApplicationGoing();
  ErrorType RunOnGuiThread(const std::function<void()>& work);
  // Deletes the windows of `windows` without asking, as the facade goes; a window with a box open
  // beneath lets go of the facade now and is deleted once the box has returned. Application's
  // thread.
  static void DeleteWindows(WindowSet& windows);
  // Clears `held` when it holds `window` and deletes the window through the modal guard; one whose
  // deletion waits for its boxes joins `going`.
  template <typename Window>
  static void ForgetAndDelete(QPointer<Window>& held, Window* window,
                              std::vector<QPointer<Window>>& going);

  // Shared with the windows' closing handed over at destruction; the members below name its parts.
  const std::shared_ptr<WindowSet> windows_ = std::make_shared<WindowSet>();
  QPointer<SeekcamControlDialog>& control_window_ = windows_->control_window;
  QPointer<DrelWizard>& wizard_ = windows_->wizard;
  std::vector<QPointer<SeekcamControlDialog>>& going_windows_ = windows_->going_windows;
  std::vector<QPointer<DrelWizard>>& going_wizards_ = windows_->going_wizards;
  std::atomic<bool>& application_gone_ = windows_->application_gone;
  QString library_path_;
};

}  // namespace tovik::lt

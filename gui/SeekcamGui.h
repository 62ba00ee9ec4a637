// The Qt side of beamview: makes sure a QApplication exists and owns the two windows.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "SeekcamDeviceAccess.h"

namespace tovik::lt {

class SeekcamControlDialog;
class DrelWizard;

// How often a caller waiting for the camera window on another thread than the application's
// looks whether the application has gone meanwhile.
constexpr std::chrono::milliseconds kClosePollInterval{100};

// Owns the camera window and the wizard. Every operation that touches a widget runs on the Qt
// application's thread: called there it runs at once; called elsewhere it is handed over and waited
// for a bounded time. When the application object goes away first, its windows are deleted with
// it and no widget is touched afterwards.
class SeekcamGui : public QObject {
  Q_OBJECT

 public:
  explicit SeekcamGui(QString library_path);
  ~SeekcamGui() override;

  int EnsureApplication();
  ErrorType ShowControlWindow(SeekcamDeviceAccess* facade, const SeekcamOperationMode& mode);
  ErrorType ShowCalibrationWizard(SeekcamDeviceAccess* facade);
  ErrorType CloseControlWindow();
  ErrorType CloseCalibrationWizard();
  ErrorType WaitForControlWindowClosing();
  ErrorType ApplyMode(const SeekcamOperationMode& mode);
  // Deletes both windows without asking; used at destruction. A window with a box open beneath the
  // caller lets go of the facade now and is deleted once the box has returned.
  ErrorType DeleteWindows();

  SeekcamControlDialog* ControlWindow() const;
  DrelWizard* Wizard() const;

  // The holder behind a facade (for tests).
  static SeekcamGui* Of(SeekcamDeviceAccess& facade) { return facade.gui_.get(); }

  // How long a call from another thread waits for the application's thread to take its work.
  static void SetHandOverTimeout(std::chrono::milliseconds timeout);

 private:
  static void ApplicationGoing();
  ErrorType RunOnGuiThread(const std::function<void()>& work);
  // Clears `held` when it holds `window` and deletes the window through the modal guard; one whose
  // deletion waits for its boxes joins `going`.
  template <typename Window>
  static void ForgetAndDelete(QPointer<Window>& held, Window* window,
                              std::vector<QPointer<Window>>& going);

  QPointer<SeekcamControlDialog> control_window_;
  QPointer<DrelWizard> wizard_;
  // Windows closed or replaced while a box of theirs ran, not deleted yet; GUI thread only.
  std::vector<QPointer<SeekcamControlDialog>> going_windows_;
  std::vector<QPointer<DrelWizard>> going_wizards_;
  QString library_path_;
  // Set on the application's thread when it goes; read by callers on any thread.
  std::atomic<bool> application_gone_{false};
};

}  // namespace tovik::lt

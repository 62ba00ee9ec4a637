// The Qt side of beamview: application holder and owner of the windows.
#include "SeekcamGui.h"

#include <QApplication>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "DrelWizard.h"
#include "FacadeCore.h"
#include "ModalGuard.h"
#include "QtHandOffScope.h"
#include "SeekcamControlDialog.h"

// The pictures are compiled into the library; a static link needs them registered by hand.
static void InitBeamviewResources() { Q_INIT_RESOURCE(beamview); }

namespace tovik::lt {

namespace {

// The application beamview creates lives until the process ends; so do its arguments.
int g_argc = 1;
char g_name[] = "Hi";
char* g_argv[] = {g_name, nullptr};

std::atomic<long long> g_hand_over_ms{5000};

// Guards the records of every hand-over to the application's thread.
std::mutex& HandOverMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
// The window sets of every holder, and of those gone whose windows' closing waits to be handed
// over.
std::set<std::shared_ptr<WindowSet>>& Registry() {
  static auto* registry = new std::set<std::shared_ptr<WindowSet>>();
  return *registry;
}

// ApplicationGoing is among Qt's post routines for the current application (under
// RegistryMutex()).
bool g_going_routine_added = false;

}  // namespace

SeekcamGui::SeekcamGui(QString library_path)
    : QObject(nullptr), library_path_(std::move(library_path)) {
  setObjectName("tovik::lt::SeekcamGui");
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(windows_);
}

SeekcamGui::~SeekcamGui() {
  const std::shared_ptr<WindowSet> windows = windows_;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    windows->orphaned = true;
    if (windows->application_gone) {
      // Its windows went with the application.
      Registry().erase(windows);
      return;
    }
  }
  const auto close = [windows] {
    DeleteWindows(*windows);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(windows);
  };
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || QThread::currentThread() == application->thread()) {
    close();
    return;
  }
  // Not waited for: the windows share what they use with their calls, and the facade does not
  // wait for a busy application's thread. Posted under the hand-over lock, which the work takes
  // first, so that what this thread wrote before reaches it through the lock.
  std::lock_guard<std::mutex> lock(HandOverMutex());
  const QtHandOffScope posting;
  QMetaObject::invokeMethod(
      application,
      [close] {
        { std::lock_guard<std::mutex> taken(HandOverMutex()); }
        close();
      },
      Qt::QueuedConnection);
}

SeekcamControlDialog* SeekcamGui::ControlWindow() const { return control_window_.data(); }
DrelWizard* SeekcamGui::Wizard() const { return wizard_.data(); }

void SeekcamGui::SetHandOverTimeout(std::chrono::milliseconds timeout) {
  g_hand_over_ms.store(timeout.count());
}

void SeekcamGui::ApplicationGoing() {
  // Runs on the application's thread inside its destructor, before any widget machinery goes.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  g_going_routine_added = false;
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    WindowSet& windows = **it;
    delete windows.control_window.data();
    delete windows.wizard.data();
    windows.application_gone = true;
    it = windows.orphaned ? registry.erase(it) : std::next(it);
  }
}

int SeekcamGui::EnsureApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    if (thread() != existing->thread() && thread() == QThread::currentThread()) {
      moveToThread(existing->thread());
    }
  } else {
    if (!library_path_.isEmpty()) QCoreApplication::addLibraryPath(library_path_);
    new QApplication(g_argc, g_argv);
    QApplication::setStyle("fusion");
  }
  static std::once_flag resources;
  std::call_once(resources, [] { InitBeamviewResources(); });
  // Qt runs its post routines once, as an application goes, and forgets them: a later
  // application of the same process needs the routine again.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (!g_going_routine_added) {
    qAddPostRoutine(&SeekcamGui::ApplicationGoing);
    g_going_routine_added = true;
  }
  return 0;
}

ErrorType SeekcamGui::RunOnGuiThread(const std::function<void()>& work) {
  if (application_gone_) return ErrorType::Success;
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || QThread::currentThread() == application->thread()) {
    work();
    return ErrorType::Success;
  }
  struct HandOver {
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
    bool cancelled = false;
  };
  auto state = std::make_shared<HandOver>();
  // Held while the work is posted, so the application's thread starts it only after this thread
  // waits: the lock, not Qt's queue, carries what this thread wrote before (the hand-over record
  // included, which is why the lock outlives every record).
  std::unique_lock<std::mutex> lock(HandOverMutex());
  {
    const QtHandOffScope posting;
    QMetaObject::invokeMethod(
        application,
        [state, work] {
          {
            std::lock_guard<std::mutex> lock(HandOverMutex());
            if (state->cancelled) return;
            state->started = true;
          }
          work();
          {
            std::lock_guard<std::mutex> lock(HandOverMutex());
            state->done = true;
          }
          state->done_cv.notify_all();
        },
        Qt::QueuedConnection);
  }
  const auto limit = std::chrono::milliseconds(g_hand_over_ms.load());
  if (!state->done_cv.wait_for(lock, limit, [&] { return state->done || state->started; })) {
    state->cancelled = true;
    qWarning(
        "beamview: the Qt application's thread did not take the window operation within %lld "
        "ms; nothing was done",
        static_cast<long long>(limit.count()));
    return ErrorType::TaskOperationTimeout;
  }
  // Work that has started runs to its end (it may be a modal question to the user).
  state->done_cv.wait(lock, [&] { return state->done; });
  return ErrorType::Success;
}

template <typename Window>
void SeekcamGui::ForgetAndDelete(QPointer<Window>& held, Window* window,
                                 std::vector<QPointer<Window>>& going) {
  if (!window) return;
  // A window that waits for its boxes to return before it goes is not shown again meanwhile.
  if (held == window) held = nullptr;
  const bool later = ModalGuard::IsBusy(window);
  ModalGuard::Delete(window);
  // Deleted later, it holds the facade until then: kept in sight for the facade's end.
  going.erase(std::remove(going.begin(), going.end(), QPointer<Window>()), going.end());
  if (later) going.emplace_back(window);
}

ErrorType SeekcamGui::ShowControlWindow(const std::shared_ptr<FacadeCore>& facade,
                                        const SeekcamOperationMode& mode) {
  EnsureApplication();
  const bool red_first = facade->FramesRedFirst();
  return RunOnGuiThread([this, facade, mode, red_first] {
    if (!control_window_) control_window_ = new SeekcamControlDialog(facade);
    control_window_->SetFramesRedFirst(red_first);
    control_window_->OnShowClicked();
    control_window_->SetModeButton(mode);
  });
}

ErrorType SeekcamGui::ShowCalibrationWizard(const std::shared_ptr<FacadeCore>& facade) {
  EnsureApplication();
  return RunOnGuiThread([this, facade] {
    // The old wizard ends as the host's close ends it (on this thread, at once): its abort is
    // queued, so no measurement it started runs on for a window that is gone, and a box of it
    // waiting beneath this call is closed, the wizard going once the box has returned.
    CloseCalibrationWizard();
    wizard_ = new DrelWizard(facade, nullptr);
    wizard_->show();
  });
}

ErrorType SeekcamGui::CloseControlWindow() {
  return RunOnGuiThread([this] {
    QPointer<SeekcamControlDialog> window = control_window_;
    if (!window) return;
    if (ModalGuard::IsBusy(window)) {
      // A box of the window waits beneath this call for the user: no question on top of it.
      window->CloseSilently();
    } else {
      window->close();
    }
    if (window) ForgetAndDelete(control_window_, window.data(), going_windows_);
  });
}

ErrorType SeekcamGui::CloseCalibrationWizard() {
  return RunOnGuiThread([this] {
    QPointer<DrelWizard> wizard = wizard_;
    if (!wizard) return;
    // Boxes waiting beneath this call are closed first, and the wizard shows no new one.
    ModalGuard::Release(wizard);
    wizard->close();
    if (wizard) ForgetAndDelete(wizard_, wizard.data(), going_wizards_);
  });
}

ErrorType SeekcamGui::WaitForControlWindowClosing() {
  if (application_gone_) return ErrorType::SeekcamWindowNotInitialized;
  QCoreApplication* application = QCoreApplication::instance();
  if (application && QThread::currentThread() != application->thread()) {
    // Elsewhere the caller only waits; the application's own loop keeps the window alive. The
    // window and its pointer belong to the application's thread, which may delete the window at
    // any time: this thread holds on to the window's closed latch alone.
    std::shared_ptr<WindowClosedLatch> closed;
    const ErrorType handed = RunOnGuiThread([this, &closed] {
      if (control_window_) closed = control_window_->ClosedLatch();
    });
    if (handed != ErrorType::Success) return handed;
    if (!closed) return ErrorType::SeekcamWindowNotInitialized;
    while (!closed->WaitFor(kClosePollInterval) && !application_gone_) {
    }
    return RunOnGuiThread(
        [this] { ForgetAndDelete(control_window_, control_window_.data(), going_windows_); });
  }
  if (!control_window_) return ErrorType::SeekcamWindowNotInitialized;
  control_window_->WaitForClose();
  ForgetAndDelete(control_window_, control_window_.data(), going_windows_);
  return ErrorType::Success;
}

ErrorType SeekcamGui::ApplyMode(const SeekcamOperationMode& mode) {
  return RunOnGuiThread([this, mode] {
    if (control_window_) control_window_->SetModeButton(mode);
  });
}

void SeekcamGui::DeleteWindows(WindowSet& windows) {
  // A window whose box waits beneath this call (the facade going from inside the box's event
  // loop, or handed over into it) goes once the box has returned: every window of the facade,
  // those already going included, lets go of it first.
  if (windows.control_window) windows.control_window->CloseSilently();
  for (const QPointer<SeekcamControlDialog>& window : windows.going_windows) {
    if (window) window->Detach();
  }
  for (const QPointer<DrelWizard>& wizard : windows.going_wizards) {
    if (wizard) wizard->Detach();
  }
  if (windows.control_window) windows.control_window->Detach();
  if (windows.wizard) windows.wizard->Detach();
  ForgetAndDelete(windows.control_window, windows.control_window.data(), windows.going_windows);
  ForgetAndDelete(windows.wizard, windows.wizard.data(), windows.going_wizards);
  windows.going_windows.clear();
  windows.going_wizards.clear();
}

}  // namespace tovik::lt

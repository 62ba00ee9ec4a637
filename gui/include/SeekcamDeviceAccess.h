// The beamview facade: a host hands it its LaserTrackerDevice and opens the camera window and the
// volumetric-check wizard through it.
#pragma once

#include <functional>
#include <memory>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "ImageWithSmr.h"
#include "LaserTrackerDevice.h"
#include "MeasurementTypes.h"
#include "Observer.h"
#include "RealTimeInfo.h"
#include "TaskResult.h"

#if defined(_WIN32)
#if defined(BEAMVIEW_BUILDING)
#define BEAMVIEW_API __declspec(dllexport)
#else
#define BEAMVIEW_API __declspec(dllimport)
#endif
#else
#define BEAMVIEW_API __attribute__((visibility("default")))
#endif

namespace tovik::common {
// beamview provides its own copies of the two observer instances it derives from.
extern template class BEAMVIEW_API Observer<lt::ImageWithSmr>;
extern template class BEAMVIEW_API Observer<lt::TaskResult>;
}  // namespace tovik::common

namespace tovik::lt {

class FacadeCore;
class SeekcamGui;

// The way into the camera window and the volumetric-check wizard, and the only way the windows
// reach the device. Every forwarding member returns the device member's code unchanged; with an
// empty device reference they return DeviceNotConnected (GetErrorMessage writes the empty text,
// GetDrelMeasurementData gives zeros).
//
// Threads: the windows live on the thread of the Qt application (the host's, or one this object
// creates on the thread of the first Open). Open, Close and UpdateUi called from another thread
// hand their work to that thread and wait up to a few seconds for it; when no event loop takes it
// the work is dropped and Open/Close return TaskOperationTimeout. The destructor never waits for
// that thread (see there).
// WaitForSeekcamWindowClosing on the application's thread processes events while it waits; on any
// other thread it only waits (it asks the application's thread for the window first, and returns
// TaskOperationTimeout like Close when no event loop takes the question).
// The forwarding members may be called from any thread. The two Update members are called by the
// device (frames on the camera's video thread, task results on the task engine's delivery); a
// registered callback runs there and must return promptly. It may register and remove callbacks
// and destroy this object: none of them waits for the callback it is called from.
class BEAMVIEW_API SeekcamDeviceAccess : public common::Observer<ImageWithSmr>,
                                         public common::Observer<TaskResult> {
 public:
  // Keeps the device reference (may be empty); `qt_library_path` (UTF-8, may be null) is added to
  // Qt's library paths when this object creates the Qt application.
  SeekcamDeviceAccess(std::shared_ptr<LaserTrackerDevice> device, const char* qt_library_path);
  // Unsubscribes from the device, drops the callbacks, and closes and deletes the windows: at once
  // on the application's thread; from another thread their closing is handed to the application's
  // thread without waiting for it, and they go when it next handles events. Until then the windows
  // share with their calls the part of this object they use, which from here on refuses every
  // device call (DeviceNotConnected) and delivers nothing, so nothing they do reaches freed memory
  // or the device.
  // A window's device call under way is waited for (bounded by that call's own deadline), and
  // beside it the windows are ended on the device as closing them ends them: the procedure of a
  // wizard that has not made its closing call is aborted, and a multi-SMR run started through this
  // object and not stopped is stopped (their waits overlap); the calls waiting behind it are not
  // made, and the later device calls of the one under way are refused at once. A measurement of
  // the wizard that it aborts is waited for until it has ended, at most 3 s from the abort (it
  // first puts the tracker's saved parameters back), so that a new facade's measurement is not
  // refused as another task under way. The destructor waits for one deadline at most in all, or
  // those 3 s when they end later, on the caller's thread. Called from another thread, it
  // holds the application's thread for the windows' closing only, which makes no device call.
  // It may be called from inside any of this object's callbacks (task status, jog end, video
  // frames), as the device's own destructor may: it does not wait for the delivery it runs in,
  // which uses nothing of this object afterwards; the callbacks running on other threads are
  // waited for.
  ~SeekcamDeviceAccess() override;

  SeekcamDeviceAccess(const SeekcamDeviceAccess&) = delete;
  SeekcamDeviceAccess& operator=(const SeekcamDeviceAccess&) = delete;

  // Subscribes to frames and to task results (the ends of the window's jogs; a refused
  // subscription is tried again at the next Open) and shows the camera window with the current
  // mode. Success, or TaskOperationTimeout (see the class).
  ErrorType OpenSeekcamControlWindow();
  // Unsubscribes from frames, asks the window to close and deletes it. Success (or
  // TaskOperationTimeout).
  ErrorType CloseSeekcamControlWindow();
  // Subscribes to task results (retried at the next Open or DrelMeasure when refused) and shows a
  // new wizard, replacing one still open, which ends as closing ends it (its procedure aborted).
  // Success (or TaskOperationTimeout).
  ErrorType OpenDrelCalibrationWindow();
  // Unsubscribes from task results and closes and deletes the wizard. Success (or
  // TaskOperationTimeout).
  ErrorType CloseDrelCalibrationWindow();
  // SeekcamWindowNotInitialized when no camera window exists; else Success once the user has
  // confirmed closing it (the window is then deleted).
  ErrorType WaitForSeekcamWindowClosing();
  // Called by the camera window when the user has confirmed closing it: unsubscribes from frames,
  // and from task results unless the wizard is open.
  void SeekcamWindowClosing();
  // Stores the mode and checks its button in an open camera window; sends nothing to the device.
  void UpdateUi(const SeekcamOperationMode& mode);

  // Replace or empty the callbacks. A callback is not running, and will not be called again, once
  // the member that replaced or emptied it has returned; called from inside a callback, they do not
  // wait for that one, which ends when it returns, nor for a callback that is destroying this
  // object (its destructor waits for the caller's callback to end), nor for a callback that is
  // itself waiting in one of these members for the caller's callback (two callbacks replacing each
  // other's: the other one goes on only once the caller's has returned).
  // With an `owner` (the windows pass themselves): the callback is stored as that owner's, and a
  // removal by an owner empties it only while it is still that owner's, so a window that goes
  // after a newer one has registered leaves the newer one's callback in place. A registration with
  // an owner waits for nothing, and a removal by an owner waits only for that owner's callback,
  // whoever holds the place now: a window may come and go while the host's callback (which may be
  // waiting for the window's thread) runs.
  void RegisterVideoStreamCallbackFunction(std::function<void(const ImageWithSmr&)> callback,
                                           const void* owner = nullptr);
  void RemoveVideoStreamCallbackFunction();
  void RemoveVideoStreamCallbackFunction(const void* owner);
  void RegisterTaskStatusCallbackFunction(std::function<void(const TaskResult&)> callback,
                                          const void* owner = nullptr);
  void RemoveTaskStatusCallbackFunction();
  void RemoveTaskStatusCallbackFunction(const void* owner);
  // The camera window's own callback for the ends of PointToSpherical tasks (its jogs), beside
  // the task-status callback; same rules.
  void RegisterJogEndCallbackFunction(std::function<void(const TaskResult&)> callback,
                                      const void* owner = nullptr);
  void RemoveJogEndCallbackFunction();
  void RemoveJogEndCallbackFunction(const void* owner);

  // Deliveries of the device: call the stored callback, if any.
  void Update(const ImageWithSmr& frame) override;
  void Update(const TaskResult& result) override;

  // Forwarders to the device.
  ErrorType AbortProcedure();
  void GetErrorMessage(const ErrorType& error, char* buffer);  // MAX_ERROR_STRING_LENGTH chars
  DrelMeasurement GetDrelMeasurementData();
  ErrorType GetRealTimeData(RealTimeInfo& info);
  ErrorType GetVideoResolution(float& width, float& height);
  ErrorType Home(SmrSize size);  // the device's Home with the size and 0.0
  // PointToSpherical to (azimuth, elevation, 1000.0) without waiting; the task's end reaches the
  // jog-end callback.
  ErrorType JogTo(float az, float el);
  ErrorType DrelMeasure();
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  ErrorType WriteDrelParameters();
  ErrorType SetReflectorType(SeekcamReflectorType type);
  ErrorType StartMultiSmrMeasurement(unsigned int count, MeasurementResultCallback callback,
                                     void* user_data);
  ErrorType StopMultiSmrMeasurement();
  ErrorType UserClick(float x, float y);  // fractions of the frame width and height

 private:
  friend class SeekcamGui;

  // Created first: the core takes the windows' set from it.
  std::unique_ptr<SeekcamGui> gui_;
  // What the windows and their calls use; they share it, so it outlives this object while they
  // hold it.
  std::shared_ptr<FacadeCore> core_;
  SeekcamOperationMode mode_ = SeekcamOperationMode::VideoOnly;
};

}  // namespace tovik::lt

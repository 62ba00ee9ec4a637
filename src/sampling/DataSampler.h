// The device-side hub of one tracker connection: link choice, identity, sampling and publication.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "Observer.h"
#include "core/Publisher.h"
#include "RealTimeInfo.h"
#include "compensation/IfmResetCommands.h"
#include "compensation/KoraSensorCompensation.h"
#include "compensation/Marl2SensorCompensation.h"
#include "compensation/ProbePoseProcessor.h"
#include "compensation/VeyraSensorCompensation.h"
#include "core/CompensatedData.h"
#include "core/LogMacros.h"
#include "core/RawData.h"
#include "core/RingBuffer.h"
#include "params/KoraPrmFileReader.h"
#include "params/ProbePrmFileReader.h"
#include "sampling/ArrivalPredictor.h"

namespace tovik::lt {

class CommunicationLegacy;
class HardwareCommunication;
class KoraLEDControl;
class Logger;
class PRMManager;
class TrackerLEDControl;

// Connects and initialises one tracker over the link the configuration chooses
// ("CommunicationProtocol": "Auto", "Protobuf" or "Legacy"), keeps its identity, and publishes its
// real-time samples as RealTimeInfo to its observers (the task engine, the measurement engine):
// - protobuf link: the link's own RealTimeInfo records are passed on, on the link's receive thread;
// - legacy link: raw samples are queued (1000 deep, the oldest dropped when the sampling thread
//   falls behind) and the sampling thread compensates them, publishes them and calls the host's
//   real-time callback; a keep-alive thread asks for the weather values every 5 s.
// It also offers the task engine the services that need samples or the model's compensation.
//
// Publishing is synchronous: Update of every observer runs on the publishing thread with this
// publisher's gate held (order: the link's publisher, then this one, then the observer's own).
// An observer must return quickly and must not disconnect from inside; it may subscribe and
// unsubscribe, itself included (see common::Publisher: such a change does not wait for the
// delivery it runs in).
//
// On the legacy link the connection fetches the tracker's parameter files over FTP (models 40, 60,
// 70; the others read them from the working directory), reads them, creates the sensor
// compensation of the model and runs it on every sample. Then it detects the accessory on the
// beam (six-DoF sensor, wired or wireless, or probe), reads its parameter file from the working
// directory, sets it up and runs its processing on every sample; when the samples show another
// accessory, the set-up runs again on a thread of its own (see ProcessAccessoryData).
//
// Thread: the connection operations (DeviceConnectionAndInitialization, StartSampling,
// StopSampling, Disconnect, the services) run on one controlling thread, the task engine's worker;
// they must not be called from an observer's Update or from the real-time callback. Disconnect
// alone may also come from a second thread at the same time (see there). The getters
// (IsProtobufCommunication, GetDeviceInformation, GetModelCode) and the setters of callbacks and
// flags may be called from any thread.
class DataSampler : public common::Observer<RawData>,
                    public common::Observer<RealTimeInfo>,
                    public common::Publisher<RealTimeInfo>,
                    public IfmResetCommands {
 public:
  // Capacities of the two rings: raw samples on their way to the sampling thread, and the newest
  // compensated samples for the services.
  static constexpr std::int32_t kRawDataCapacity = 1000;
  static constexpr std::int32_t kCompensatedDataCapacity = 2;
  // Longest wait of the sampling thread for a raw sample. A sample's push and the stop each wake
  // the wait, so a slow or stopped stream costs no wake-ups; the time-out only bounds a wait
  // whose wake-up was lost.
  static constexpr int kSamplingPopTimeoutMs = 1000;
  // Pop time-out of the services.
  static constexpr int kServicePopTimeoutMs = 5;
  // How the sampling thread waits for the next raw sample (legacy link). Handing a sample from the
  // link's reader to a blocked sampling thread costs a second thread's wake-up (about as long as
  // the reader's own); a thread that spins when the sample comes takes it at once, but only when
  // it has a core of its own: a spinning thread that yields loses the wake-up priority the
  // scheduler gives a blocked thread, so beside a busy thread on its core it waits for its time
  // slice (milliseconds); and the spin raises what a connected device costs. The spinning modes
  // are for hosts that give the sampling thread a core of its own (an isolated or reserved core,
  // the thread pinned to it).
  // - Off: blocks at once.
  // - AfterSample: spins up to kHandOffSpin after each sample, then blocks (catches only a sample
  //   that follows within kHandOffSpin).
  // - BeforeNextSample: blocks until shortly before the next sample is expected (from the
  //   stream's time grid, ArrivalPredictor), then spins up to kHandOffSpin around that moment;
  //   when nothing came, or the stream has no steady rate, it blocks as with Off.
  enum class HandOffSpin : std::uint8_t { Off, AfterSample, BeforeNextSample };
  // The hand-off after construction: blocking, much faster than a spin beside busy threads and
  // with the shorter tail everywhere; on quiet cores a spin may win the median.
  static constexpr HandOffSpin kDefaultHandOffSpin = HandOffSpin::Off;
  // Longest spin of the sampling thread for one sample before it blocks. The spin yields the core
  // to any other thread that is ready to run.
  static constexpr std::chrono::microseconds kHandOffSpin{100};
  // BeforeNextSample spins at most this share of the stream's spacing (a tenth: at the tracker's
  // 1 kHz the whole kHandOffSpin), so it never keeps more than a tenth of a core; a stream whose
  // share is under half kHandOffSpin (faster than 2 kHz) is not spun for: so short a spin hardly
  // ever catches its sample beside the stream's jitter.
  static constexpr int kHandOffSpinSpacingDivisor = 10;
  // Largest lateness of the timed wait before a BeforeNextSample spin that is learnt (and taken
  // off the next such wait): a longer one is a preemption, not the timer's slack.
  static constexpr std::chrono::milliseconds kHandOffWakeLatenessLimit{1};
  // Interval of the keep-alive (weather) request on the legacy link. Its answer is not waited for:
  // the tracker's loss is judged from its silence (see IsTrackerLost), not from one reply.
  static constexpr std::chrono::milliseconds kKeepAliveInterval{5000};
  // How often the keep-alive thread looks at the tracker's silence.
  static constexpr std::chrono::milliseconds kSilencePoll{100};
  // How often the wait for the answer of a query to a silent tracker looks for it.
  static constexpr std::chrono::milliseconds kAnswerPoll{10};
  // Longest wait of IfmReset for a sample with a valid distance.
  static constexpr std::chrono::milliseconds kIfmResetWait{10000};
  // The legacy stream start has no reply and can be lost on the way: the connection sends it
  // again when no sample has come this long after the last send, up to kStreamStartTries sends in
  // all (the task engine's bounds for its commands without a reply, the same values).
  static constexpr std::chrono::milliseconds kStreamStartWait{500};
  static constexpr int kStreamStartTries = 4;

  // Keeps the four collaborators (the links may be unconnected); opens nothing, starts no thread.
  DataSampler(std::shared_ptr<CommunicationLegacy> communication_legacy,
              std::shared_ptr<HardwareCommunication> hardware_communication,
              std::shared_ptr<TrackerLEDControl> tracker_led_control,
              std::shared_ptr<Logger> logger);
  // Stops sampling when the owner has not (unsubscribes from both links, joins the threads).
  ~DataSampler() override;

  DataSampler(const DataSampler&) = delete;
  DataSampler& operator=(const DataSampler&) = delete;

  // --- Connection ---

  // Chooses the link by "CommunicationProtocol", connects it to `address` (empty: the legacy link
  // discovers the tracker; the protobuf link cannot, so "Auto" ends on the legacy link), reads the
  // tracker's identity and starts sampling. `directory` is the working directory for the
  // parameter files. Results: Success; the protobuf link's FailedToConnectToFirmware ("Protobuf");
  // the legacy link's FailedToDiscoverIpAddress or FailedToConnectToFirmware ("Auto", "Legacy");
  // the error of the first failing identity step (the protobuf link then stays connected, the
  // legacy link is dropped; CommunicationFailed when the legacy tracker does not answer);
  // DeviceNotSupported for a legacy model code other than 40, 60, 70, 80, 90, 100 (the legacy link
  // stays connected); the FTP download's or the parameter reader's error (the link dropped, the
  // downloads removed); TaskAborted when the abort check asked for it (everything opened closed);
  // InvalidInputParameter for an unknown "CommunicationProtocol" value (nothing is tried).
  ErrorType DeviceConnectionAndInitialization(const std::string& address,
                                              const std::string& directory);
  // Reads the identity over the connected link and starts sampling (the steps after the link's
  // connection). Results as above.
  ErrorType DeviceInitialization(const std::string& directory);
  // Legacy link: model, serial number, firmware version, power cycle, the parameter files, the
  // model's compensation, sampling (the stream start sent again as kStreamStartWait says), then
  // the accessory. The abort check is asked before each step and during each FTP transfer.
  ErrorType LegacyDeviceInitialization(const std::string& directory);
  // Fetches (model codes 40, 60, 70: "<serial>.prm" and "<serial>_2.prm" into `directory`, as user
  // "root", or "veyra" for 70, with the "FtpPassword" setting) and reads the tracker's parameter
  // file; "<serial>.json" in the current directory is read instead when it exists. Only the
  // fetched files are listed for removal at Disconnect (never the JSON file). On failure the
  // legacy link is dropped, the downloads removed and the download's or reader's error returned.
  ErrorType DownloadAndReadPrmFiles(const std::string& address, const std::string& directory,
                                    std::uint32_t serial_number);
  // A check the connection asks before each step and during each FTP transfer; true aborts it
  // (TaskAborted). The task engine sets its abort flag here. Thread: any.
  void SetAbortCheck(std::function<bool()> aborted);
  // Protobuf link: subscribes to the link's real-time publisher; Success. Legacy link: starts the
  // sampling and keep-alive threads, subscribes to the raw-sample publisher and asks the tracker to
  // stream; the result of that request.
  ErrorType StartSampling();
  // Undoes StartSampling (unsubscribes, joins the threads; the keep-alive thread is woken, so this
  // returns promptly). Protobuf link: Success; legacy link: the result of the stop request.
  ErrorType StopSampling();
  // Removes the parameter files fetched at connection (model codes 40, 60, 70; a file that cannot
  // be removed is logged), stops sampling and, on the legacy link, stops the trigger output, sets
  // the green LED to 2, switches the tracker to Idle and powers it down (results not examined).
  // Leaves the links themselves connected: the task engine closes them. Always Success.
  // Thread: any. A second caller while one runs waits for it and shares its end instead of joining
  // the same threads again; a caller on the sampler's own sampling or keep-alive thread does not
  // wait (the running call may be joining that very thread) and returns at once.
  ErrorType Disconnect();
  // Legacy link: true while the tracker counts as lost: nothing at all (no stream packet, no reply)
  // came from it for common::kPeerSilenceLimit, and the query the keep-alive thread then asked
  // went unanswered for the link's reply wait (CommunicationLegacy::kReplyTimeout). Anything that
  // arrives again ends it at once. False on the protobuf link. Thread: any.
  bool IsTrackerLost() const;
  // Legacy link: false when the tracker counts as lost (above), after asking it a query now when
  // it has been silent past the limit and no verdict is in (a query in flight is waited for and
  // its verdict taken); a tracker heard within the limit is not asked and gives true. Blocks up to
  // the link's reply wait. True on the protobuf link. Thread: any.
  bool ProbeTracker();

  // True while the connection runs over the protobuf link.
  bool IsProtobufCommunication() const { return use_protobuf_.load(); }
  // A copy of the identity read at connection (serial number, firmware version, model, accessory;
  // the third text is left empty for the task engine's camera version).
  DeviceInformation GetDeviceInformation() const;
  // The model code read at connection (0 before the first connection).
  DeviceModelNumber GetModelCode() const {
    return static_cast<DeviceModelNumber>(model_code_.load());
  }
  // The connection's parameter store, borrowed; null while no parameter file was read.
  PRMManager* GetPrmManager() const { return prm_manager_.get(); }

  // Legacy link: switches the tracker to IndexSearch, the command's result. Protobuf: Success.
  ErrorType StartIndexSearch();
  // Fetches (models 40, 60, 70: "ram/ORB_file" into directory + "/ORB_File", as "root" for 60 and
  // "veyra" otherwise; listed for removal) or finds ("ram/ORB_file" in the current directory) the
  // tracker's ORB file and rebuilds the distance trend of the Marl2 compensation from it (see
  // OrbFileReader; the two counts come from CommunicationLegacy::StartReferenceMap). A failed
  // download or a refused file (logged) changes nothing. Returns once the trend is rebuilt, the
  // rebuild counted in StateEpoch.
  // Always Success.
  ErrorType DownloadOrbFile(const std::string& directory, std::uint32_t block_count,
                            std::uint32_t row_count);
  // Downloads every "Tg*.prm" file of the tracker at `address` into the existing folder
  // `directory` as user "veyra" with the "FtpPassword" setting; FTPManager::DownloadWildcard's
  // result (a missing folder: FTPManagerErrorPerformingFTPCommands, without contact), or
  // TaskAborted when AbortKoraDownloads ended it (its partial file removed).
  // Thread: any; needs no sampler.
  static ErrorType DownloadKoraPrmFiles(const std::string& address, const std::string& directory);
  // Ends every DownloadKoraPrmFiles running now from `address` (the same text; empty: none)
  // within about a second. These downloads run on the host's threads, outside any task: this is
  // how a device's abort and disconnect reach the ones from its tracker.
  // Thread: any.
  static void AbortKoraDownloads(const std::string& address);

  // --- Samples and publication ---

  // Legacy link's raw-sample publisher: queues the sample for the sampling thread.
  // Thread: the legacy link's reader thread.
  void Update(const RawData& record) override;
  // Protobuf link's real-time publisher: publishes the record to this sampler's observers on the
  // calling thread. Thread: the protobuf link's receive thread.
  void Update(const RealTimeInfo& record) override;

  // Stores the host's real-time callback and pointer (a null callback switches the calls off).
  // The callback is called on the legacy sampling thread for every sample, never on the protobuf
  // link. Both are set and read under one lock, and a call in progress ends before this returns,
  // so once it has returned the old callback is not called again (unless this is called from
  // inside the callback itself, which is allowed).
  // Thread: any.
  void SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data);

  // Opens (on) a "CompensatedData_<100 ns ticks since 1970>.dat" file in the current directory
  // with its header line, or closes it (off). While a file is open, switching on again writes no
  // further lines until logging is switched off and on again. Thread: any.
  void EnableCompensatedDataLogging(bool on);
  // Protobuf link: the firmware's blinking green LED, its result. Legacy link: on shows LED state
  // 3 and takes the LED from the sampling thread; off gives it back; Success.
  ErrorType SetMeasurementIndication(bool on);
  // Lets the sampling thread drive the green LED from the tracking state (on after construction).
  // Thread: any.
  void SetAutoLedIndication(bool on);
  // Chooses how the sampling thread waits for raw samples (kDefaultHandOffSpin after
  // construction); takes effect at its next wait. Thread: any.
  void SetHandOffSpin(HandOffSpin mode) { hand_off_spin_.store(mode); }
  // The compensation's state as the samples see it. StateEpoch grows with each change made while
  // samples run (the distance trend rebuilt from the ORB file); PublishedEpoch is the epoch a
  // sample was compensated in, taken before its compensation began, once that sample has been
  // handed out whole (observers and callback told, kept as the latest, buffered). So a sample
  // compensated before a change never counts as one of the state after it. Thread: any.
  std::uint64_t StateEpoch() const { return state_epoch_.load(); }
  std::uint64_t PublishedEpoch() const { return published_epoch_.load(); }
  // Raw samples the sampling thread took while spinning, since construction (how often the spin
  // catches the sample). Thread: any.
  std::uint64_t SamplesTakenSpinning() const { return taken_spinning_.load(); }
  // The RealTimeInfo of a compensated sample (measured fields from the TTL block when it holds a
  // sample, else from the tracker block). With point, the measured fields and their validity are
  // point's instead: the tracker block's reading standing in for a TTL block without a point of its
  // own (see TrackerPointFor).
  void BuildRealTimeInfo(const CompensatedData& compensated, RealTimeInfo& info,
                         const CompensatedTtlData* point = nullptr) const;
  // A TTL block without its distance (model 40's without the interferometer's, the probe's own
  // trigger layout without the ADM's) has no point of its own and stays marked so. The sample, and
  // a six-DoF sensor's pose, then stand on the tracker block's reading, whose angles and distance
  // are of one instant; its validity is the tracker block's. False when the TTL block holds a
  // point (or there is none).
  static bool TrackerPointFor(const CompensatedData& compensated, CompensatedTtlData& point);

  // --- Services for tasks (legacy link unless said) ---

  // The next of the two newest compensated samples, waiting at most 5 ms; false when none came.
  bool GetNextSample(CompensatedData& sample);
  // Temperature, pressure and humidity of the next compensated sample (5 ms); untouched when
  // none came. Always Success.
  ErrorType GetWeatherStationData(WeatherStationInfo& weather);
  // True when the next compensated sample's PSD intensity exceeds the parameter file's threshold;
  // false when no sample came or no parameter file was read.
  bool IsSmrAtHomePosition();
  // Interferometer reset at the birdbath of the SMR size: waits (at most kIfmResetWait) for a
  // sample with a valid distance (DataNotUpdating), sends the init distance (birdbath + reset
  // distance + thermal term) and the reset to the tracker and, on model 40, makes it the
  // compensation's IFM reference. InvalidInputParameter for a size above 2, PRMFileNotRead
  // without a parameter file, the command's error.
  ErrorType IfmReset(SmrSize smr_size);
  // Distance offset of the Marl2 family's ADM compensation, collected for at most 3000 ms:
  // Success, TaskOperationTimeout, AdmLowIntensity, HomingFailure (the offset then restored);
  // InvalidInputParameter for a size above 2, PRMFileNotRead without the compensation.
  ErrorType CalculateRTOffsetPlus(SmrSize smr_size, float smr_adm_offset);
  // The same for the model-40 compensation, at most 1000 ms.
  ErrorType CalculateRTOffsetPro(SmrSize smr_size, float smr_adm_offset);
  // Moves to azimuth and elevation (degrees) through the model's encoder tables; the move's
  // result, PRMFileNotRead without a compensation.
  ErrorType ServoMoveTo(const float& azimuth, const float& elevation);
  // Moves the six-degree-of-freedom sensor (not the tracker) to azimuth and elevation (degrees)
  // through its encoder corrections; the command's result. Unsupported while no six-DoF sensor
  // is set up. Thread: the controlling thread; a re-initialisation may run meanwhile.
  ErrorType KoraJogTo(const float& azimuth, const float& elevation);
  // From the latest compensated sample: true when a wired six-DoF sensor's tracking is disturbed.
  bool IsKoraTrackingAffected();

  // Optical referencing. Model code 40, and 120 with public model 1: Success without a command;
  // otherwise the link's command (legacy mode 0 disable, 1 enable, 3 force, 2 pause), its result.
  ErrorType DisableOpticalReference();
  ErrorType EnableOpticalReference();
  ErrorType ForceOpticalReference();
  ErrorType PauseOpticalReference();

  // Virtual-level matrix, nine floats row by row: the model's compensation holds it for model
  // codes 40, 60, 70, 80; the identity otherwise.
  void GetVirtualLevelMatrix(float matrix[9]) const;
  // Stores the matrix in the model's compensation (40, 60, 70, 80); ignored otherwise.
  void SetVirtualLevelMatrix(const float matrix[9]);

  // Volumetric-check parameters. Protobuf link: the firmware's, its result. Legacy link: the
  // model's compensation (40, 60 to 100; PRMFileNotRead without one), Unsupported for other
  // model codes. The host's record has its T deviation, Z deviation and squareness in degrees and
  // its squareness and slopes with the sign the volumetric check gives them; the compensation, the
  // store and the JSON file hold those angles in rad and those three values with the opposite
  // sign (DrelParametersToModel).
  ErrorType GetDrelCalibrationParameters(DrelParameters& parameters);
  ErrorType SetDrelCalibrationParameters(const DrelParameters& parameters);
  // Protobuf link: the firmware writes its calibration, its result. Legacy link:
  // DeviceNotConnected without a connection, PRMFileNotRead without a parameter store,
  // Unsupported unless the parameters came from the JSON form; else the compensation's
  // parameters are stored and the JSON file rewritten (its result).
  ErrorType WriteDrelParameters();

  // Switches the distance-diagnostic file of the Marl2 distance compensation (nothing without one).
  void EnableAdmDiagnosticDataDump(bool on);
  // Forwarders to the legacy link; the model-40 compensation's ADM-IFM reset sends them from the
  // sampling thread (the link's reader never waits for that thread, so the replies come).
  ErrorType ResetLaserDistance() override;
  ErrorType SetInitTrackDistance(float distance) override;

  // --- Sensor compensation ---

  // Installs the compensation the sampling thread runs on every raw sample, replacing (and
  // destroying) any installed one of either kind; null removes it. OtherTaskOnGoing, with
  // nothing changed, while a sampling thread runs: a compensation is only set or replaced while
  // sampling is stopped.
  // Thread: the controlling thread.
  ErrorType InstallCompensation(std::unique_ptr<Marl2SensorCompensation> compensation);
  ErrorType InstallCompensation(std::unique_ptr<VeyraSensorCompensation> compensation);
  // The installed compensations, borrowed (null when none of that kind is installed).
  Marl2SensorCompensation* GetMarl2Compensation() const { return marl2_compensation_.get(); }
  VeyraSensorCompensation* GetVeyraCompensation() const { return veyra_compensation_.get(); }

  // --- Accessories (legacy link) ---

  // Detects the accessory on the beam (search answer 0 none, 1 six-DoF sensor, 2 probe, 3
  // wireless six-DoF sensor: the accessory word of the identity), reads its parameter file
  // ("Tg<serial>.prm" or "<serial>-Lumo.prm" in `directory`, or the current directory when it is
  // empty), builds its processing and sends its start-up commands. Called last by the legacy
  // connection. A failing search, accessory serial number or parameter file ends the connection
  // (sampling stopped, link closed, parameter store released, only this connection's downloads
  // removed) and returns its error; a failing start-up command returns its error and leaves the
  // accessory not ready.
  ErrorType AccessoryInitialization(const std::string& directory);
  // Set-up of one accessory kind (the steps after the search), on the connection path.
  ErrorType KORADeviceInitialization(std::uint32_t serial_number, const std::string& directory);
  ErrorType Lumo2DeviceInitialization(std::uint32_t serial_number, const std::string& directory);
  ErrorType WKORADeviceInitialization(std::uint32_t serial_number, const std::string& directory);
  // Runs the accessory's processing on one sample (sampling thread): the six-DoF or probe block
  // of the compensated sample, when a set-up for the sample's accessory kind has finished. A
  // sample whose kind differs from the kind the last set-up was started for starts one set-up on
  // the re-initialisation thread (one at a time; it logs and leaves the accessory not ready when
  // it fails, closing nothing).
  // point is the block a six-DoF sensor's pose is built from and whose point becomes the sensor's
  // reference point (the TTL block, or the tracker block's reading standing in for it). The probe
  // always takes the TTL block: its pose needs the trigger's own distance.
  void ProcessAccessoryData(const RawData& raw, CompensatedData& compensated,
                            CompensatedTtlData& point);
  // True while no accessory set-up runs and the last one finished successfully. Thread: any.
  bool IsAccessoryReady() const { return is_accessory_ready_.load(); }
  // Accessory kind of the samples the processing runs for (0 after a set-up without one).
  AccessoryKind GetCurrentAccessory() const { return current_accessory_.load(); }
  // Set-ups started by the samples since construction (re-initialisations). Thread: any.
  std::uint32_t AccessoryReinitializations() const { return reinitializations_.load(); }

 private:
  // The legacy sampling thread: one iteration per raw sample, until sampling stops or a newer
  // sampling thread (of a later StartSampling) takes over.
  void SamplingProc(std::uint32_t generation);
  // The legacy keep-alive thread until woken for shut-down: a weather request every
  // kKeepAliveInterval, and a query to a tracker silent past the limit (AskSilentTracker).
  void KeepAliveProc();
  // Disconnect's work, run by one caller at a time.
  ErrorType DisconnectOnce();
  // Legacy connection: waits for the first raw sample after the stream start, sending the start
  // again each kStreamStartWait none comes, kStreamStartTries sends in all; samples counted
  // before the first send (`seen`) show a stream already running. A stream that never comes is
  // logged and left to the steps that follow (a silent tracker fails their queries); the abort
  // check ends the wait. The result of the sends.
  ErrorType AwaitLegacyStream(std::uint64_t seen);
  // True on this sampler's sampling or keep-alive thread.
  bool OnOwnThread() const;
  // Compensates, publishes and keeps one raw sample (sampling thread).
  void ProcessSample(const RawData& raw);
  // The sampling thread's own state of its waits for raw samples.
  struct HandOffWait {
    // Whether it spun since it took its last sample (once per sample).
    bool spun = false;
    // How late its timed waits usually end (timer slack, scheduling), so the spin starts on time.
    std::chrono::nanoseconds wake_lateness{0};
  };
  // The sampling thread's wait for the next raw sample, by hand_off_spin_; false at a stop or
  // after a wait without one.
  bool TakeRawSample(RawData& raw, std::uint32_t generation, HandOffWait& wait);
  // Spins up to `length` for a raw sample; false when none came or sampling stopped.
  bool SpinForRawSample(RawData& raw, std::uint32_t generation, std::chrono::nanoseconds length);
  common::LoggerHandle Log() const;
  common::LoggerHandle FenceLog() const override { return Log(); }
  // Subscribes to the real-time publisher of the link in use (once), and unsubscribes from both.
  void SubscribeToLink();
  void UnsubscribeFromLinks();
  // Link calls of the sampling threads; results are not examined.
  void SetTrackerLed(std::uint8_t state);
  void SetKoraLeds(std::uint8_t first, std::uint8_t second);
  // Asks a tracker silent past the limit the weather query and waits up to the link's reply wait
  // for anything from it; nothing marks it lost. One at a time (weather_request_mutex_, held by
  // the caller); `stop` (may be empty) cuts the wait short, concluding nothing. True when anything
  // came.
  bool AskSilentTracker(const std::function<bool()>& stop);
  // Calls the host's callback under its lock; an exception of the callback is dropped.
  void CallRealTimeCallback(const RealTimeInfo& info);
  // Joins the legacy threads after their flags were cleared.
  void JoinSamplingThreads();
  // Ends a legacy connection whose set-up failed: closes the link, drops the parameter store and
  // removes the fetched files.
  void DropConnection();
  // Where a set-up runs: on the connection path a reading failure ends the connection; on the
  // re-initialisation thread nothing is closed.
  enum class SetupPath { Connection, Reinitialization };
  ErrorType RunAccessorySetup(const std::string& directory, SetupPath path);
  ErrorType SetupSixDof(std::uint32_t serial_number, const std::string& directory, SetupPath path,
                        bool wireless);
  ErrorType SetupProbe(std::uint32_t serial_number, const std::string& directory, SetupPath path);
  // A reading failure of a set-up: the drop steps on the connection path, nothing otherwise.
  ErrorType FailSetup(SetupPath path, ErrorType error);
  // The accessory's ADM offset to the tracker's compensation (models 40, 60, 70, 80).
  void SetAccessoryAdmOffset(float offset);
  // A set-up's trigger start, which has no reply: sent again each kStreamStartWait no sample in a
  // trigger layout has come since the last send, kStreamStartTries sends in all (then the set-up
  // goes on and the samples show what came of it). The result of the sends; TaskAborted when the
  // set-up is to stop.
  ErrorType StartTrigger(SetupPath path);
  // Pauses between start-up commands; false when the set-up is to stop.
  bool SetupPause(SetupPath path);
  bool SetupStopped(SetupPath path) const;
  // Starts the re-initialisation thread for samples of `kind` (sampling thread).
  void StartReinitialization(AccessoryKind kind);
  void ReinitializationProc();
  // Stops a running re-initialisation and joins its thread (bounded by one command time-out).
  void StopReinitialization();
  // Removes the files listed in downloaded_files_, logging those that cannot be removed.
  void RemoveDownloadedFiles();
  // Creates the compensation of the model from the read store (sampling stopped).
  ErrorType CreateCompensation(const std::string& directory, std::uint32_t serial_number);
  bool AbortRequested() const;
  std::function<bool()> AbortCheckForTransfers() const;
  // The RT-offset calculation shared by the two compensations.
  template <typename Compensation>
  ErrorType CalculateRTOffset(Compensation& compensation, bool plus, SmrSize smr_size,
                              float smr_adm_offset);
  ErrorType OpticalReference(std::uint32_t legacy_mode,
                             ErrorType (HardwareCommunication::*command)());

  std::shared_ptr<CommunicationLegacy> communication_legacy_;
  std::shared_ptr<HardwareCommunication> hardware_communication_;
  // Written on the controlling thread during connection, read by every thread.
  std::atomic<std::uint16_t> model_code_{0};
  std::atomic<bool> use_protobuf_{false};
  mutable std::mutex device_information_mutex_;
  DeviceInformation device_information_;
  RingBuffer<RawData, kRawDataCapacity> raw_data_buffer_;
  // Raw samples the legacy link has handed over since construction (the stream start's effect).
  std::atomic<std::uint64_t> raw_samples_received_{0};
  // Those of them in a trigger layout (the trigger start's effect).
  std::atomic<std::uint64_t> trigger_samples_received_{0};
  // Arrivals of raw samples (noted by the link's reader), for the sampling thread's spin.
  ArrivalPredictor raw_arrivals_;
  std::atomic<HandOffSpin> hand_off_spin_{kDefaultHandOffSpin};
  std::atomic<std::uint64_t> taken_spinning_{0};
  std::atomic<bool> is_sampling_{false};
  // A sampling thread stopped from its own callback is detached rather than joined; these let a
  // later start tell it to end and let the destructor wait until it has left this object.
  std::atomic<std::uint32_t> sampling_generation_{0};
  std::atomic<int> running_sampling_procs_{0};
  std::atomic<std::thread::id> detached_sampling_thread_{};
  std::thread sampling_thread_;
  std::thread keep_alive_thread_;
  // Disconnect in progress and its end, shared with callers that came while it ran.
  std::mutex disconnect_mutex_;
  std::condition_variable disconnect_done_;
  bool disconnecting_ = false;
  ErrorType disconnect_result_ = ErrorType::Success;
  // Serialises the replacement of the store and the compensations (connection) with their users
  // on other threads than the sampling thread (the host's and the task engine's).
  mutable std::mutex connection_objects_mutex_;
  std::unique_ptr<PRMManager> prm_manager_;
  // The model's sensor compensation: at most one of the two, set only while sampling is stopped,
  // so the sampling thread reads them without a lock.
  std::unique_ptr<Marl2SensorCompensation> marl2_compensation_;
  std::unique_ptr<VeyraSensorCompensation> veyra_compensation_;
  RingBuffer<CompensatedData, kCompensatedDataCapacity> compensated_data_buffer_;
  std::string directory_;
  std::vector<std::string> downloaded_files_;
  std::atomic<bool> auto_led_indication_{true};
  std::shared_ptr<TrackerLEDControl> tracker_led_control_;
  std::unique_ptr<KoraLEDControl> kora_led_control_;
  std::atomic<bool> is_keep_alive_{false};
  std::mutex weather_request_mutex_;
  // Wakes the keep-alive thread's wait when sampling stops.
  std::mutex keep_alive_mutex_;
  std::condition_variable keep_alive_wake_;
  // Accessory hand-over: a set-up replaces the readers and processing objects while
  // is_accessory_ready_ is clear, sets current_accessory_ and then the flag; the sampling thread
  // reads them only while the flag is set.
  std::atomic<AccessoryKind> current_accessory_{AccessoryKind::Tracker};
  std::atomic<bool> is_accessory_ready_{false};
  // Kind of the samples the last set-up was started for (connection: the kind its search answer
  // expects); 0xFF before any. A set-up starts when the samples' kind differs from it.
  std::atomic<std::uint8_t> setup_kind_{0xFF};
  // True from the start of a set-up (the connection's from its sampling start) to its end.
  std::atomic<bool> setup_running_{false};
  // One set-up at a time, whichever thread runs it.
  std::mutex setup_mutex_;
  std::unique_ptr<KoraPrmFileReader> kora_prm_reader_;
  std::unique_ptr<ProbePrmFileReader> probe_prm_reader_;
  // Replaced under kora_mutex_, which KoraJogTo holds while it uses it on the task thread.
  std::mutex kora_mutex_;
  std::unique_ptr<KoraSensorCompensation> kora_compensation_;
  std::unique_ptr<ProbePoseProcessor> probe_processor_;
  // Set by ProcessAccessoryData for the sample in hand (sampling thread only).
  bool tracked_without_pose_ = false;
  // Serial number of the accessory whose objects are built, so a new set-up of the same one
  // keeps their running state (solver filters and bias, the probe's reference quaternion).
  std::uint32_t kora_serial_ = 0;
  std::uint32_t probe_serial_ = 0;
  // The re-initialisation thread: started by the sampling thread, joined before the next one and
  // by Disconnect and the destructor; reinit_mutex_ guards the thread object and the permission.
  std::mutex reinit_mutex_;
  std::thread reinit_thread_;
  bool reinit_allowed_ = false;
  std::atomic<std::uint32_t> reinitializations_{0};
  // Asks a running set-up to stop between its steps; its pauses wake on it.
  std::atomic<bool> stop_setup_{false};
  std::mutex stop_setup_mutex_;
  std::condition_variable stop_setup_wake_;
  // The automatic LED test and command of the sampling thread, and SetMeasurementIndication's
  // switch and command, run under this lock, so the indication's state 3 is never overwritten.
  std::mutex led_mutex_;
  // Recursive so that the callback may replace itself from inside its own call.
  std::recursive_mutex real_time_callback_mutex_;
  RealTimeDataCallback real_time_callback_ = nullptr;
  void* real_time_user_data_ = nullptr;
  std::atomic<std::uint64_t> state_epoch_{0};
  std::atomic<std::uint64_t> published_epoch_{0};
  mutable std::mutex latest_compensated_data_mutex_;
  CompensatedData latest_compensated_data_;
  bool is_json_prm_ = false;
  std::shared_ptr<Logger> logger_;
  std::atomic<bool> is_logging_compensated_data_{false};
  // Opened and closed on a host thread while the sampling thread writes lines.
  std::mutex compensated_data_file_mutex_;
  std::ofstream compensated_data_file_;
  // Whether this sampler is subscribed to a link's publisher, so StopSampling and the destructor
  // unsubscribe exactly once.
  std::mutex subscription_mutex_;
  bool subscribed_protobuf_ = false;
  bool subscribed_legacy_ = false;
  mutable std::mutex abort_check_mutex_;
  std::function<bool()> abort_check_;
};

}  // namespace tovik::lt

// Simulated tracker for the protobuf link: command and real-time servers on loopback.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "sim_support/CommandServer.h"
#include "sim_support/RequestLog.h"

namespace tovik::sim {

// Where the simulator listens and how fast it streams.
struct TrackerSimulatorOptions {
  std::string address = "127.0.0.1";   // listening address; keep it on loopback
  std::uint16_t command_port = 4001;   // BasicCommands in, Response out
  std::uint16_t realtime_port = 4002;  // RealTimeData out
  double stream_rate_hz = 100.0;       // samples per second; 0 streams as fast as the peer reads
  std::size_t frames_per_write = 1;    // samples written per send (only used at rate 0)
  std::uint32_t noise_seed = 1;        // seed of the position noise, so a run can be repeated
  // Slewing speed of the pointing moves (degrees per second on the axis that turns furthest);
  // 0 makes every move instantaneous, for tests that only need its end.
  double angular_speed_deg_s = 180.0;
};

// The tracker the simulator pretends to be. Angles in degrees, lengths in millimetres. The streamed
// x, y, z are always derived from az, el, distance in the tracker's convention: azimuth 0 along +y
// and -90 along +x, elevation 90 along +z (x = -d cos el sin az, y = d cos el cos az, z = d sin
// el).
struct TrackerState {
  // Answers to the query methods.
  std::int32_t model_number = 80;              // GetModelNumber
  std::int32_t underlying_model_number = 4;    // GetUnderlyingModelNumber (asked for model 120)
  std::string serial_number = "SIM000001";     // GetSerialNumber
  std::string firmware_version = "9.9.9-sim";  // GetFWVersion
  std::int32_t connected_accessory = 0;        // GetConnectedAccessory
  float temperature = 21.5f;                   // GetEnvironment: temperature, pressure, humidity
  float pressure = 755.0f;
  float humidity = 41.0f;
  std::array<float, 9> level_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // Get/SetVirtualLevelMatrix
  std::array<float, 12> drel = {};  // Get/SetDrelCalibrationParameters, in wire field order 1..12

  // Two-face geometric error, off by default (a perfect tracker). true_drel is the instrument's
  // own Drel set in wire order (T offset, Z offset in mm; T deviation, Z deviation, squareness in
  // degrees; T-V distance in mm; slope C used as the one slope, per degree). While on, the streamed
  // reading is that of the reflector at (target_az, target_el, target_distance) in the face the
  // beam points in (back sight when |el| > 90), with the error of true_drel less the set in force
  // (drel); see Observe.
  bool geometric_error = false;
  std::array<float, 12> true_drel = {};
  float target_az = 0.0f;
  float target_el = 0.0f;
  float target_distance = 1000.0f;

  // Pointing (PointToCartesian, PointToSpherical) ends tracking the reflector found where the beam
  // points, as when the reflector sits there, instead of holding the position. A spherical
  // pointing (a jog) finds it at the distance it had; a Cartesian one at the point asked for.
  bool lock_on_after_point = false;
  // A walk for a person clicking through the volumetric check: while drel_walk is set, each
  // spherical turn from back sight to front sight (the end of a two-face measurement) goes on to
  // the next of the positions A to D (then A again) and locks on there, as when the reflector is
  // carried on. drel_walk_next is the index of the next position. StartDrelWalk places it at A.
  bool drel_walk = false;
  int drel_walk_next = 0;
  // The beam loses the reflector when the measurement indication goes on (SetLEDMode 1), as when
  // the reflector is taken away just as its measurement starts.
  bool lose_lock_when_measuring = false;

  // Switches the commands set.
  bool level_frame_enabled = false;  // ApplyVirtualLevelFrame / NoVirtualLevelFrame
  bool optical_reference = false;    // Enable/DisableOpticalReference
  bool optical_reference_paused = false;
  bool camera_search = false;              // CameraSearch
  std::int32_t led_mode = 0;               // SetLEDMode
  std::uint32_t calibration_writes = 0;    // WriteCalibrationParameters
  std::vector<std::string> accessory_prm;  // SetAccessoryPRM

  // The streamed sample.
  std::int32_t op_mode = LaserTrackerCommunication::Idle;  // wire OpMode, any number
  float az = 0.0f;
  float el = 0.0f;
  float distance = 1000.0f;
  // The measurement is streamed as valid only while the beam tracks (tracking) and this is set.
  bool measurement_valid = true;
  bool warmed_up = true;
  bool tracking = false;
  std::uint32_t battery = 100;
  std::int32_t acc_type = LaserTrackerCommunication::None;  // wire AccType
  std::int32_t acc_op_mode = LaserTrackerCommunication::Idle;
  bool kora_tracking = false;
  float pitch = 0.0f, yaw = 0.0f, roll = 0.0f, kora_az = 0.0f, kora_el = 0.0f;
  float level_x = 0.0f;
  float level_y = 0.0f;

  // Imperfections of the stream. position_noise: standard deviation (mm) of normal noise added to
  // x, y and z of each sample on its own (the distance follows the noisy point); distance_nan: the
  // distance is streamed as NaN (x, y, z stay); time_stamp_repeat: each time stamp is streamed
  // this many times in a row (0 or 1: every sample has a new one); time_stamp_stuck: every sample
  // repeats the last time stamp streamed; non_finite_axis 0, 1 or 2: x, y or z is streamed as
  // non_finite_value (with the validity flag as set).
  float position_noise = 0.0f;
  bool distance_nan = false;
  std::uint32_t time_stamp_repeat = 1;
  bool time_stamp_stuck = false;
  int non_finite_axis = -1;
  float non_finite_value = std::numeric_limits<float>::quiet_NaN();
};

// Breakage of the byte stream itself, on the command or the real-time connection.
enum class StreamFault {
  kNone,
  kZeroLengthFrame,  // a frame of length 0 (then the normal output follows)
  kOversizedLength,  // a prefix announcing 0x7FFFFFF0 bytes, then silence
  kCloseMidFrame,    // the first half of a frame, then the connection is closed
  kGarbageFrame,     // a whole frame whose bytes do not parse as the message
};

// How the simulator answers one method. The defaults answer like the firmware: an acknowledgement
// at once and, for procedures that are completion notified, a notification 20 ms later.
// Acknowledgements go out in the order the requests were read: one delayed (ack_delay) delays
// those of the requests read after it.
struct MethodBehaviour {
  std::int32_t ack_error = 0;           // wire ErrorCode of the acknowledgement
  std::int32_t notification_error = 0;  // wire ErrorCode of the notification
  std::chrono::milliseconds ack_delay{0};
  std::chrono::milliseconds notification_delay{20};
  bool silent = false;                 // no reply at all
  bool withhold_notification = false;  // acknowledge, never notify
  bool ack_and_notification_in_one_write = false;
  int decoys_before_ack = 0;                 // replies for another method sent just before the ack
  std::optional<std::int32_t> reply_method;  // every reply carries this method instead
  std::optional<std::int32_t> reply_type;    // every reply carries this response type instead
  StreamFault fault = StreamFault::kNone;    // instead of the reply, break the stream like this
  // The acknowledgement's contents instead of those the state gives (its response_type and method
  // are filled in when left at 0); the request still changes the state.
  std::optional<LaserTrackerCommunication::Response> ack_override;
  // The tracker hangs as this request reaches it, as after Freeze(true): the request is answered
  // only once thawed.
  bool freeze = false;
  bool once = false;  // applies to the next request of the method only
};

// A tracker on the protobuf link, for tests, benchmarks and demos. It listens on the command and
// real-time ports, answers every method of the command set from its TrackerState (the set methods
// change it), streams RealTimeData at the chosen rate, records every request, and misbehaves on
// request (MethodBehaviour, InjectRealTimeFault). One client per port at a time: a new connection
// replaces the previous one.
//
// Notified methods: Home, VirtualLevel, SpiralSearch always; PointToCartesian and PointToSpherical
// when parameter_int[0] is 0; KORAPointToSpherical when parameter_int[0] is 1. Unknown methods are
// acknowledged with the error code Unsupported.
//
// Moves (Home, the pointing methods, KORAPointToSpherical for the sensor's angles) start when they
// are acknowledged and slew at the angular speed: the streamed angles travel towards the target,
// the tracker is in Position and not tracking on the way, and a notified move is notified once it
// has arrived (plus the notification delay). Pointing by x, y, z keeps the face the tracker is in;
// spherical pointing takes the face nearest its target elevation (the fifth float). AbortProcedure
// stops a move where it is and drops the notifications still pending, unless its behaviour refuses
// it (ack_error), which stops nothing. A sample is streamed as a valid measurement only while the
// tracker tracks.
//
// Thread: every member may be called from any thread. Start and Stop are not to be called
// concurrently with each other. The simulator runs two threads of its own (command and stream).
class TrackerSimulator {
  using Clock = std::chrono::steady_clock;

 public:
  explicit TrackerSimulator(TrackerSimulatorOptions options = {});
  ~TrackerSimulator();  // Stop()

  TrackerSimulator(const TrackerSimulator&) = delete;
  TrackerSimulator& operator=(const TrackerSimulator&) = delete;

  // Binds both ports and starts serving. False (with nothing running) when a port cannot be bound.
  bool Start();
  // Closes every connection and joins the threads; returns within about 100 ms. Idempotent.
  void Stop();
  bool IsRunning() const { return running_.load(); }
  const TrackerSimulatorOptions& Options() const { return options_; }

  // State, read and written as a whole or through a function run under the lock.
  TrackerState State() const;
  void SetState(const TrackerState& state);
  template <typename F>
  void UpdateState(F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    AdvanceMotion(Clock::now());
    const TrackerState before = state_;
    change(state_);
    if (before.az != state_.az || before.el != state_.el || before.distance != state_.distance ||
        before.kora_az != state_.kora_az || before.kora_el != state_.kora_el) {
      motion_.active = false;
    }
  }
  // Moves the beam to a Cartesian point (converted to az, el, distance). Setting the angles, by
  // any of these three, ends a move in progress.
  void SetPosition(float x, float y, float z);
  // Slewing speed of later moves (degrees per second); 0 makes them instantaneous.
  void SetAngularSpeed(double degrees_per_second);
  // True while a move is under way.
  bool IsMoving() const;

  // Misbehaviour per method; ClearBehaviours restores the firmware-like defaults.
  void SetBehaviour(LaserTrackerCommunication::MethodId method, const MethodBehaviour& behaviour);
  void ClearBehaviours();

  // Sends one fault on the real-time connection ahead of the next sample.
  void InjectRealTimeFault(StreamFault fault);
  // Holds the stream (no samples) while paused.
  void PauseStream(bool paused);
  // A tracker that hangs without closing anything (the firmware stopped, a cable pulled): while
  // frozen nothing is streamed, read or answered; thawed, the requests sent meanwhile are read and
  // answered and the stream goes on.
  void Freeze(bool frozen);
  // When the tracker froze (by Freeze or a request's behaviour); empty while it is not frozen.
  std::optional<std::chrono::steady_clock::time_point> FrozenSince() const;
  // Streams one sample of `state` with this time stamp (no noise) at the stream's next pass, also
  // while the stream is paused; queued samples go out in order, each in a write of its own.
  void QueueSample(const TrackerState& state, std::uint32_t time_stamp);
  // Changes the streaming rate; 0 streams as fast as the peer reads.
  void SetStreamRate(double hz);

  // Writes raw bytes on the command connection (for replies the library did not ask for).
  bool SendRawCommandBytes(const std::vector<std::uint8_t>& bytes);
  // Sends a Response on the command connection outside any exchange.
  bool SendResponse(const LaserTrackerCommunication::Response& response);

  // Requests received on the command connection, oldest first (the last 4096 are kept).
  std::vector<LaserTrackerCommunication::BasicCommands> Requests() const;
  std::vector<LaserTrackerCommunication::BasicCommands> RequestsFor(
      LaserTrackerCommunication::MethodId method) const;
  void ClearRequests();
  // Waits until at least count requests are recorded; false at the time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Connections accepted so far on each port, and samples written.
  std::uint64_t CommandConnections() const { return commands_.Connections(); }
  std::uint64_t RealTimeConnections() const { return realtime_connections_.load(); }
  std::uint64_t SamplesSent() const { return samples_sent_.load(); }
  bool HasCommandClient() const { return commands_.HasClient(); }
  bool HasRealTimeClient() const { return realtime_client_up_.load(); }
  // Waits until a real-time client is connected; false at the time-out.
  bool WaitForRealTimeClient(std::chrono::milliseconds timeout) const;

  // The RealTimeData the simulator would stream for a state (x, y, z derived as above), without
  // its noise; distance_nan is applied.
  // The front-sight form (azimuth, elevation, distance) of the reading of a target at (a, e, d)
  // in face s (+1 front, -1 back) with the error `error` (wire order): azimuth a + s (deg(T offset
  // / d) + T deviation + Q(e) sin e) / cos e, elevation e + s (Z deviation - deg(Z offset / d)),
  // distance d - s T-V distance, Q(e) = squareness + slope e.
  static std::array<double, 3> Observe(const std::array<float, 12>& error, double a, double e,
                                       double d, int s);

  // The walk's positions A to D: (azimuth, elevation, distance).
  static std::array<std::array<float, 3>, 4> DrelWalkPositions();
  // Puts the reflector at A, the tracker locked on it, and starts the walk.
  void StartDrelWalk();

  static LaserTrackerCommunication::RealTimeData SampleFor(const TrackerState& state,
                                                           std::uint32_t timestamp);

 private:
  using Outgoing = CommandServer::Reply;
  // A move under way: the angles travel linearly from `from` to `to` between start and end.
  struct Motion {
    bool active = false;
    bool sensor = false;  // the six-DoF sensor's angles, not the tracker's
    Clock::time_point start;
    Clock::time_point end;
    float from_az = 0.0f, from_el = 0.0f, from_distance = 0.0f;
    float to_az = 0.0f, to_el = 0.0f, to_distance = 0.0f;
    std::int32_t end_op_mode = 0;  // the tracker's mode and tracking flag once arrived
    bool end_tracking = false;
  };

  void StreamProc();
  void HandleRequest(const LaserTrackerCommunication::BasicCommands& request);
  void ApplyRequest(const LaserTrackerCommunication::BasicCommands& request,
                    LaserTrackerCommunication::Response& reply);
  // Starts the move a request asks for (or applies its mode change); returns when it ends.
  // `instant` skips the slewing (the move is over when this returns).
  Clock::time_point ApplyMove(const LaserTrackerCommunication::BasicCommands& request,
                              Clock::time_point start, bool instant);
  Clock::time_point StartMotion(Motion motion, bool instant);
  // Writes the angles and modes of the move at `now` into `s`; true once the move has ended.
  bool MotionAt(TrackerState& s, Clock::time_point now) const;
  // Brings the state to the move's present point and forgets a move that has ended.
  void AdvanceMotion(Clock::time_point now);
  // Stops a move where it is, holding position.
  void StopMotion(Clock::time_point now);

  TrackerSimulatorOptions options_;
  std::atomic<bool> running_{false};
  int realtime_listener_ = -1;
  std::thread stream_thread_;
  CommandServer commands_;  // replies wait there for their time, in due order
  RequestLog<LaserTrackerCommunication::BasicCommands> requests_;

  mutable std::mutex mutex_;  // state, behaviours, stream settings
  TrackerState state_;
  std::map<std::int32_t, MethodBehaviour> behaviours_;
  std::deque<StreamFault> realtime_faults_;
  std::deque<LaserTrackerCommunication::RealTimeData> queued_samples_;
  bool stream_paused_ = false;
  bool frozen_ = false;
  Clock::time_point frozen_since_{};
  double stream_rate_hz_;
  double angular_speed_deg_s_;
  Motion motion_;
  // When the last acknowledgement is due, on the connection counted as ack_connection_.
  Clock::time_point last_ack_due_{};
  std::uint64_t ack_connection_ = 0;

  std::atomic<bool> realtime_client_up_{false};
  std::atomic<std::uint64_t> realtime_connections_{0};
  std::atomic<std::uint64_t> samples_sent_{0};
};

}  // namespace tovik::sim

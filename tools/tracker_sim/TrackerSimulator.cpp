// Simulated tracker for the protobuf link: command and real-time servers on loopback.
#include "tracker_sim/TrackerSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "sim_support/RequestLog.h"
#include "sim_support/SimSockets.h"
#include "sim_support/StreamClient.h"

namespace tovik::sim {

namespace ltc = LaserTrackerCommunication;

namespace {

// This is the longest single wait in the stream loop. A Stop or a state change is seen within
// about 50 ms.
constexpr auto kPollStep = std::chrono::milliseconds(50);
// While the stream is paused, queued samples wait at most this long for the stream thread.
constexpr auto kPausedPollStep = std::chrono::milliseconds(2);
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Gives the bytes a fault puts on the wire, built from the real frame where needed.
// kZeroLengthFrame bytes are sent ahead of a frame, while the others replace it. kNone gives
// nothing.
std::vector<std::uint8_t> FaultBytes(StreamFault fault, const std::vector<std::uint8_t>& frame) {
  switch (fault) {
    case StreamFault::kZeroLengthFrame: return {0, 0, 0, 0};
    case StreamFault::kOversizedLength: return {0xF0, 0xFF, 0xFF, 0x7F};
    case StreamFault::kCloseMidFrame: {
      // Enough for a whole prefix and part of the body, so the reader is inside the frame.
      const std::size_t half = std::max<std::size_t>(kSimFramePrefixSize + 1, frame.size() / 2);
      // Growing the copy with zeros and then cutting it makes the result exactly half bytes long,
      // even when the frame is shorter than that. A 100-byte frame gives its first 50 bytes
      // whenever the prefix is under 49 bytes.
      std::vector<std::uint8_t> part = frame;
      if (part.size() < half + 1) part.resize(half + 1, 0);
      part.resize(half);
      return part;
    }
    case StreamFault::kGarbageFrame: return {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    case StreamFault::kNone: break;
  }
  return {};
}

// These requests get a notification after the acknowledgement. A request without integers takes
// -1, so a PointTo or KORA request without its flag gets none.
bool IsNotified(const ltc::BasicCommands& request) {
  const int first_int = request.parameter_int_size() > 0 ? request.parameter_int(0) : -1;
  switch (request.method()) {
    case ltc::Home:
    case ltc::VirtualLevel:
    case ltc::SpiralSearch: return true;
    case ltc::PointToCartesian:
    case ltc::PointToSpherical: return first_int == 0;
    case ltc::KORAPointToSpherical: return first_int == 1;
    default: return false;
  }
}

// Index 0 to 11 is looked up as field number 1 to 12 of the Drel message.
const google::protobuf::FieldDescriptor* DrelField(int index) {
  return ltc::DrelCalibrationParameters::descriptor()->FindFieldByNumber(index + 1);
}

// Copies through reflection in field-number order, so values[i] is field i + 1.
void ToWire(const std::array<float, 12>& values, ltc::DrelCalibrationParameters& out) {
  const auto* reflection = out.GetReflection();
  for (int i = 0; i < 12; ++i) reflection->SetFloat(&out, DrelField(i), values[i]);
}

std::array<float, 12> FromWire(const ltc::DrelCalibrationParameters& in) {
  std::array<float, 12> values{};
  const auto* reflection = in.GetReflection();
  for (int i = 0; i < 12; ++i) values[i] = reflection->GetFloat(in, DrelField(i));
  return values;
}

struct Pointing {
  double az;
  double el;
};

// A direction can be pointed at in two faces: (az, el) and over the top (az +- 180, 180 - el).
// Takes the face whose elevation is nearer ref_el (the given one on a tie) and, of the two turned
// azimuths, the one nearer ref_az (on a tie the one within -180 to 180).
Pointing ChooseFace(double az, double el, double ref_az, double ref_el) {
  // The face over the top mirrors the elevation about 90 degrees. For example, el 10 gives back_el
  // 170.
  const double back_el = 180.0 - el;
  // The negated comparison keeps the given face on a tie, so el = 90 never flips. For example, az
  // 30, el 10 with ref_el 170 takes the back face.
  if (!(std::abs(ref_el - back_el) < std::abs(ref_el - el))) return {az, el};
  const double plus = az + 180.0;
  const double minus = az - 180.0;
  const double to_plus = std::abs(ref_az - plus);
  const double to_minus = std::abs(ref_az - minus);
  // Continuing the example, ref_az 200 gives to_plus 10 and to_minus 350, so az is 210. With
  // ref_az 30 both distances are 180 and the tie rule below picks -150.
  if (to_plus != to_minus) return {to_plus < to_minus ? plus : minus, back_el};
  return {az <= 0.0 ? plus : minus, back_el};
}

}  // namespace

// The rate and speed are copied out of the options so that the setters can change them later under
// mutex_.
TrackerSimulator::TrackerSimulator(TrackerSimulatorOptions options)
    : options_(std::move(options)),
      stream_rate_hz_(options_.stream_rate_hz),
      angular_speed_deg_s_(options_.angular_speed_deg_s) {}

TrackerSimulator::~TrackerSimulator() { Stop(); }

bool TrackerSimulator::Start() {
  // A second Start while running opens nothing and reports success.
  if (running_.load()) return true;
  const int command_listener = OpenListener(options_.address, options_.command_port);
  realtime_listener_ = OpenListener(options_.address, options_.realtime_port);
  // If either port fails to open, both are closed and running_ stays false, so a later Start can
  // try again.
  if (command_listener < 0 || realtime_listener_ < 0) {
    if (command_listener >= 0) ::close(command_listener);
    if (realtime_listener_ >= 0) ::close(realtime_listener_);
    realtime_listener_ = -1;
    return false;
  }
  running_.store(true);
  commands_.Start(
      command_listener,
      [this](const std::uint8_t* bytes, std::size_t size) {
        ltc::BasicCommands request;
        // A frame that does not parse as BasicCommands is dropped without being recorded or
        // answered.
        if (request.ParseFromArray(bytes, static_cast<int>(size))) HandleRequest(request);
      },
      [this] {
        // A move's notification goes out with the move finished.
        std::lock_guard<std::mutex> lock(mutex_);
        AdvanceMotion(Clock::now());
      });
  // The stream thread starts only after running_ is set, because its loop exits as soon as
  // running_ reads false.
  stream_thread_ = std::thread(&TrackerSimulator::StreamProc, this);
  return true;
}

void TrackerSimulator::Stop() {
  // running_ is cleared first so that the stream loop and any WriteAll in progress stop. The
  // realtime listener is closed only after the join, since the stream thread uses it until then.
  running_.store(false);
  commands_.Stop();
  if (stream_thread_.joinable()) stream_thread_.join();
  if (realtime_listener_ >= 0) ::close(realtime_listener_);
  realtime_listener_ = -1;
}

TrackerState TrackerSimulator::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is brought to the current point of a move in progress. The stored state_ itself is
  // left as it is.
  TrackerState now = state_;
  MotionAt(now, Clock::now());
  return now;
}

void TrackerSimulator::SetState(const TrackerState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ending the move keeps an older move from overwriting the new state on the next AdvanceMotion.
  motion_.active = false;
  state_ = state;
}

void TrackerSimulator::SetAngularSpeed(double degrees_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  angular_speed_deg_s_ = degrees_per_second;
}

bool TrackerSimulator::IsMoving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // motion_.active can stay true past the end until AdvanceMotion runs, hence the time check.
  return motion_.active && Clock::now() < motion_.end;
}

// Azimuth is atan2(-x, y) in degrees, so +y is azimuth 0 and +x is -90. For example, (1000, 0, 0)
// gives az -90, el 0, distance 1000. Any move is cancelled first.
void TrackerSimulator::SetPosition(float x, float y, float z) {
  const double horizontal = std::hypot(double{x}, double{y});
  std::lock_guard<std::mutex> lock(mutex_);
  motion_.active = false;
  state_.az = static_cast<float>(std::atan2(-double{x}, double{y}) / kDegToRad);
  state_.el = static_cast<float>(std::atan2(double{z}, horizontal) / kDegToRad);
  state_.distance = static_cast<float>(std::hypot(horizontal, double{z}));
}

void TrackerSimulator::SetBehaviour(ltc::MethodId method, const MethodBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new behaviour for a method replaces the previous one.
  behaviours_[method] = behaviour;
}

void TrackerSimulator::ClearBehaviours() {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_.clear();
}

void TrackerSimulator::InjectRealTimeFault(StreamFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  realtime_faults_.push_back(fault);
}

void TrackerSimulator::PauseStream(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_paused_ = paused;
}

void TrackerSimulator::Freeze(bool frozen) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When already frozen, the first freezing time is kept.
    if (frozen && !frozen_) frozen_since_ = Clock::now();
    frozen_ = frozen;
  }
  commands_.SetHeld(frozen);
}

std::optional<std::chrono::steady_clock::time_point> TrackerSimulator::FrozenSince() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frozen_) return std::nullopt;
  return frozen_since_;
}

void TrackerSimulator::QueueSample(const TrackerState& state, std::uint32_t time_stamp) {
  // The message is built before taking the lock. The stream thread sends queued samples ahead of
  // its own, even while the stream is paused.
  const ltc::RealTimeData sample = SampleFor(state, time_stamp);
  std::lock_guard<std::mutex> lock(mutex_);
  queued_samples_.push_back(sample);
}

void TrackerSimulator::SetStreamRate(double hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_rate_hz_ = hz;
}

bool TrackerSimulator::SendRawCommandBytes(const std::vector<std::uint8_t>& bytes) {
  // The bytes go out as given, with no framing added.
  return commands_.Write(bytes.data(), bytes.size());
}

bool TrackerSimulator::SendResponse(const ltc::Response& response) {
  const auto frame = FrameOf(response);
  return commands_.Write(frame.data(), frame.size());
}

std::vector<ltc::BasicCommands> TrackerSimulator::Requests() const { return requests_.All(); }

std::vector<ltc::BasicCommands> TrackerSimulator::RequestsFor(ltc::MethodId method) const {
  return requests_.For(method);
}

void TrackerSimulator::ClearRequests() { requests_.Clear(); }

bool TrackerSimulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return requests_.WaitFor(count, timeout);
}

bool TrackerSimulator::WaitForRealTimeClient(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Polls every 2 ms. It returns false once the deadline passes with no client.
  while (!realtime_client_up_.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives the angles and distance a reading shows for a point at (a, e, d) under the Drel error,
// with s = +1 for the front face and -1 for the back. Terms divided by d are turned from radians
// to degrees. The horizontal term is divided by cos(e), so it grows without bound near e = ±90.
// Example: only error[5] = 0.01 reads d - 0.01 in front and d + 0.01 behind.
std::array<double, 3> TrackerSimulator::Observe(const std::array<float, 12>& error, double a,
                                                double e, double d, int s) {
  const double q = error[4] + error[6] * e;
  const double horizontal =
      (error[0] / d / kDegToRad + error[2] + q * std::sin(e * kDegToRad)) / std::cos(e * kDegToRad);
  const double vertical = error[3] - error[1] / d / kDegToRad;
  return {a + s * horizontal, e + s * vertical, d - s * error[5]};
}

ltc::RealTimeData TrackerSimulator::SampleFor(const TrackerState& s, std::uint32_t timestamp) {
  ltc::RealTimeData m;
  double reading_az = s.az;
  double reading_el = s.el;
  double reading_d = s.distance;
  // With geometric_error, the reading comes from the target_ fields and the difference true_drel -
  // drel. The state's az, el and distance are not used then.
  if (s.geometric_error) {
    std::array<float, 12> error{};
    for (std::size_t i = 0; i < error.size(); ++i) error[i] = s.true_drel[i] - s.drel[i];
    const bool back = s.el > 90.0f || s.el < -90.0f;
    const auto seen = Observe(error, s.target_az, s.target_el, s.target_distance, back ? -1 : 1);
    // The same point in the raw form of the face the beam is in.
    reading_az = back ? seen[0] + (seen[0] > 0.0 ? -180.0 : 180.0) : seen[0];
    reading_el = back ? 180.0 - seen[1] : seen[1];
    reading_d = seen[2];
  }
  const double az = reading_az * kDegToRad;
  const double el = reading_el * kDegToRad;
  const double d = reading_d;
  m.set_timestamp(timestamp);
  m.set_az(static_cast<float>(reading_az));
  m.set_el(static_cast<float>(reading_el));
  m.set_distance(static_cast<float>(reading_d));
  // This matches SetPosition's convention: az -90, el 0, d 1000 gives x = 1000, y about 0, z = 0.
  m.set_x(static_cast<float>(-d * std::cos(el) * std::sin(az)));
  m.set_y(static_cast<float>(d * std::cos(el) * std::cos(az)));
  m.set_z(static_cast<float>(d * std::sin(el)));
  // Only a beam locked on the reflector measures it.
  m.set_is_measurement_valid(s.measurement_valid && s.tracking);
  m.set_is_warmed_up(s.warmed_up);
  m.set_is_tracking(s.tracking);
  m.set_op_mode(static_cast<ltc::OpMode>(s.op_mode));
  m.set_batt_pow(s.battery);
  m.set_acctype(static_cast<ltc::AccType>(s.acc_type));
  m.set_pitch(s.pitch);
  m.set_yaw(s.yaw);
  m.set_roll(s.roll);
  m.set_kora_az(s.kora_az);
  m.set_kora_el(s.kora_el);
  m.set_is_kora_tracking(s.kora_tracking);
  m.set_acc_opmode(static_cast<ltc::OpMode>(s.acc_op_mode));
  m.set_level_x(s.level_x);
  m.set_level_y(s.level_y);
  // The NaN replaces only the distance field. x, y and z were already computed from the finite
  // value.
  if (s.distance_nan) m.set_distance(std::numeric_limits<float>::quiet_NaN());
  // Only values 0, 1 and 2 pick an axis. Any other value leaves x, y and z as computed.
  switch (s.non_finite_axis) {
    case 0: m.set_x(s.non_finite_value); break;
    case 1: m.set_y(s.non_finite_value); break;
    case 2: m.set_z(s.non_finite_value); break;
    default: break;
  }
  return m;
}

void TrackerSimulator::HandleRequest(const ltc::BasicCommands& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every parsed request is recorded before its behaviour is looked at, including silent ones.
  requests_.Record(request);

  MethodBehaviour behaviour;
  if (auto it = behaviours_.find(request.method()); it != behaviours_.end()) {
    behaviour = it->second;
    // A once-behaviour is removed when used, so only the next request of that method gets it.
    if (behaviour.once) behaviours_.erase(it);
  }
  // A silent request gets no reply and changes no state.
  if (behaviour.silent) return;

  const auto now = Clock::now();
  // This freezes exactly as Freeze(true) does, but inside the lock already held.
  if (behaviour.freeze && !frozen_) {
    frozen_ = true;
    frozen_since_ = now;
    commands_.SetHeld(true);
  }
  const auto schedule = [this](Outgoing item) { commands_.Schedule(std::move(item)); };

  // An abort the behaviour refuses stops nothing.
  if (request.method() == ltc::AbortProcedure && behaviour.ack_error == 0) {
    // Only pending notifications are dropped. Acknowledgements already scheduled still go out.
    commands_.DropScheduled([](const Outgoing& o) { return o.is_notification; });
    StopMotion(now);
  }
  // The tracker answers in the order it reads: an acknowledgement held back holds back the
  // acknowledgements of the requests read after it (on the same connection).
  if (commands_.Connections() != ack_connection_) {
    ack_connection_ = commands_.Connections();
    last_ack_due_ = Clock::time_point{};
  }
  // For example, A has a 500 ms ack delay at t and B has none at t + 10 ms. B's ack is then also
  // due at t + 500 ms, and last_ack_due_ keeps that time.
  const auto ack_due = std::max(now + behaviour.ack_delay, last_ack_due_);
  last_ack_due_ = ack_due;

  ltc::Response ack;
  ack.set_response_type(ltc::ack);
  ack.set_method(request.method());
  std::int32_t ack_error = behaviour.ack_error;
  const bool notified = IsNotified(request);
  if (ack_error == 0) {
    // State changes only when the behaviour does not force an error. A non-notified move, such as
    // KORAPointToSpherical without flag 1, starts at the ack's due time.
    ApplyRequest(request, ack);
    ack_error = ack.error_code();
    if (!notified && ack_error == 0) ApplyMove(request, ack_due, false);
  }
  ack.set_error_code(static_cast<ltc::ErrorCode>(ack_error));
  // The override replaces the whole ack. Placeholder type and method are filled in, and its error
  // code decides whether a notification follows.
  if (behaviour.ack_override) {
    ltc::Response custom = *behaviour.ack_override;
    if (custom.response_type() == ltc::R_PH) custom.set_response_type(ltc::ack);
    if (custom.method() == ltc::M_PH) custom.set_method(request.method());
    ack = custom;
    ack_error = ack.error_code();
  }
  // These apply after the override, so they win over it.
  if (behaviour.reply_method) ack.set_method(static_cast<ltc::MethodId>(*behaviour.reply_method));
  if (behaviour.reply_type)
    ack.set_response_type(static_cast<ltc::ResponseType>(*behaviour.reply_type));

  Outgoing first;
  first.due = ack_due;
  first.bytes = FrameOf(ack);
  if (behaviour.fault != StreamFault::kNone) {
    const auto broken = FaultBytes(behaviour.fault, first.bytes);
    // The zero-length frame goes in front of a complete ack, so the stream can still be followed
    // after it.
    if (behaviour.fault == StreamFault::kZeroLengthFrame) {
      first.bytes.insert(first.bytes.begin(), broken.begin(), broken.end());
    } else {
      // The stream cannot be followed after these; nothing more is owed.
      first.bytes = broken;
      first.close_after = behaviour.fault == StreamFault::kCloseMidFrame;
      schedule(std::move(first));
      return;
    }
  }
  // Each decoy is put in front of the bytes so far, so all decoys arrive before the real ack in
  // the same write.
  for (int i = 0; i < behaviour.decoys_before_ack; ++i) {
    ltc::Response decoy;
    decoy.set_response_type(ltc::ack);
    // The decoy's method always differs from the request's.
    decoy.set_method(request.method() == ltc::Track ? ltc::Home : ltc::Track);
    const auto bytes = FrameOf(decoy);
    first.bytes.insert(first.bytes.begin(), bytes.begin(), bytes.end());
  }

  // An ack error, whether forced or from ApplyRequest, means no notification and no move.
  if (notified && ack_error == 0 && !behaviour.withhold_notification) {
    ltc::Response notification;
    notification.set_response_type(ltc::notif);
    notification.set_method(request.method());
    notification.set_error_code(static_cast<ltc::ErrorCode>(behaviour.notification_error));
    if (behaviour.reply_method) {
      notification.set_method(static_cast<ltc::MethodId>(*behaviour.reply_method));
    }
    if (behaviour.reply_type) {
      notification.set_response_type(static_cast<ltc::ResponseType>(*behaviour.reply_type));
    }
    // A notification that reports an error leaves the tracker where it is.
    const bool moves = behaviour.notification_error == 0;
    if (behaviour.ack_and_notification_in_one_write) {
      const auto bytes = FrameOf(notification);
      first.bytes.insert(first.bytes.end(), bytes.begin(), bytes.end());
      // Notified in the same write as acknowledged: the move has to be over by then.
      if (moves) ApplyMove(request, ack_due, true);
    } else {
      Outgoing second;
      // Example: a 90 degree turn at 45 deg/s arrives 2 s after ack_due. With a 100 ms
      // notification delay, the notification is due 2.1 s after ack_due.
      const auto arrival = moves ? ApplyMove(request, ack_due, false) : ack_due;
      second.due = std::max(arrival, ack_due) + behaviour.notification_delay;
      second.bytes = FrameOf(notification);
      second.is_notification = true;
      schedule(std::move(second));
    }
  }
  schedule(std::move(first));
}

// Runs with mutex_ held, from HandleRequest. It reads or changes state_ and fills the reply. Any
// method not listed is answered Unsupported.
void TrackerSimulator::ApplyRequest(const ltc::BasicCommands& request, ltc::Response& reply) {
  TrackerState& s = state_;
  const auto first_int = [&](std::int32_t fallback) {
    return request.parameter_int_size() > 0 ? request.parameter_int(0) : fallback;
  };
  switch (request.method()) {
    case ltc::GetFWVersion: reply.set_parameter_string(s.firmware_version); break;
    case ltc::GetSerialNumber: reply.set_parameter_string(s.serial_number); break;
    case ltc::GetModelNumber: reply.add_parameter_int(s.model_number); break;
    case ltc::GetUnderlyingModelNumber: reply.add_parameter_int(s.underlying_model_number); break;
    case ltc::GetConnectedAccessory: reply.add_parameter_int(s.connected_accessory); break;
    case ltc::GetEnvironment:
      reply.add_parameter_float(s.temperature);
      reply.add_parameter_float(s.pressure);
      reply.add_parameter_float(s.humidity);
      break;
    case ltc::GetVirtualLevelMatrix:
      for (float v : s.level_matrix) reply.add_parameter_float(v);
      break;
    case ltc::SetVirtualLevelMatrix:
      // Exactly 9 floats are needed. With any other count the matrix is left unchanged.
      if (request.parameter_float_size() != 9) {
        reply.set_error_code(ltc::InvalidInputParameter);
        break;
      }
      std::copy(request.parameter_float().begin(), request.parameter_float().end(),
                s.level_matrix.begin());
      break;
    case ltc::ApplyVirtualLevelFrame: s.level_frame_enabled = true; break;
    case ltc::NoVirtualLevelFrame: s.level_frame_enabled = false; break;
    case ltc::EnableOpticalReference:
    case ltc::ForceOpticalReference:
      s.optical_reference = true;
      s.optical_reference_paused = false;
      break;
    case ltc::DisableOpticalReference: s.optical_reference = false; break;
    case ltc::PauseOpticalReference: s.optical_reference_paused = true; break;
    case ltc::CameraSearch: s.camera_search = first_int(0) != 0; break;
    case ltc::SetLEDMode:
      s.led_mode = first_int(0);
      // LED mode 1 drops the lock only when lose_lock_when_measuring is set.
      if (s.led_mode == 1 && s.lose_lock_when_measuring) {
        s.op_mode = ltc::Tracking_Idle;
        s.tracking = false;
      }
      break;
    case ltc::SetAccessoryPRM:
      s.accessory_prm.assign(request.parameter_str().begin(), request.parameter_str().end());
      break;
    case ltc::GetDrelCalibrationParameters: ToWire(s.drel, *reply.mutable_drel_parameters()); break;
    case ltc::SetDrelCalibrationParameters: s.drel = FromWire(request.drel_parameters()); break;
    case ltc::WriteCalibrationParameters: ++s.calibration_writes; break;
    case ltc::Home:
    case ltc::PointToCartesian:
    case ltc::PointToSpherical:
    case ltc::KORAPointToSpherical:
      // A PointTo request needs 3 floats and a KORA request 2. The error set here keeps
      // HandleRequest from starting the move.
      if (request.method() != ltc::Home &&
          request.parameter_float_size() <
              (request.method() == ltc::KORAPointToSpherical ? 2 : 3)) {
        reply.set_error_code(ltc::InvalidInputParameter);
      }
      break;
    case ltc::VirtualLevel:
    case ltc::SpiralSearch:
    case ltc::Track:
    case ltc::RelaxMotors:
    case ltc::AbortProcedure: break;
    default: reply.set_error_code(ltc::Unsupported); break;
  }
}

// Each position is (az, el, distance), in the order A, B, C, D.
std::array<std::array<float, 3>, 4> TrackerSimulator::DrelWalkPositions() {
  // A near and level, B far and level, C high, D low; each inside the check's bounds.
  return {{{15.0f, 0.0f, 800.0f},
           {15.0f, 0.0f, 4000.0f},
           {15.0f, 55.0f, 2500.0f},
           {15.0f, -55.0f, 2500.0f}}};
}

void TrackerSimulator::StartDrelWalk() {
  const auto a = DrelWalkPositions()[0];
  UpdateState([&](TrackerState& s) {
    s.drel_walk = true;
    // The tracker starts at A, so the first carry after a two-face measurement goes to B.
    s.drel_walk_next = 1;
    s.lock_on_after_point = true;  // the reflector stays put while the tracker turns
    s.az = a[0];
    s.el = a[1];
    s.distance = a[2];
    s.op_mode = ltc::Tracking;
    s.tracking = true;
  });
}

TrackerSimulator::Clock::time_point TrackerSimulator::ApplyMove(const ltc::BasicCommands& request,
                                                                Clock::time_point start,
                                                                bool instant) {
  // The current move is brought up to now first, so the new move starts from where the tracker is.
  // The method returns the planned arrival, or start for requests that do not move.
  AdvanceMotion(Clock::now());
  TrackerState& s = state_;
  const auto f = [&](int i) {
    return request.parameter_float_size() > i ? request.parameter_float(i) : 0.0f;
  };
  Motion move;
  move.start = start;
  move.from_az = s.az;
  move.from_el = s.el;
  move.from_distance = s.distance;
  // Without lock-on, a point ends in Position mode and not tracking.
  move.end_op_mode = s.lock_on_after_point ? ltc::Tracking : ltc::Position;
  move.end_tracking = s.lock_on_after_point;
  switch (request.method()) {
    case ltc::Home:
      move.to_az = 0.0f;
      move.to_el = 0.0f;
      move.to_distance = 150.0f;
      move.end_op_mode = ltc::Tracking;
      move.end_tracking = true;
      return StartMotion(move, instant);
    case ltc::PointToCartesian: {
      // No face is asked for: the tracker stays in the face it is in.
      const double x = f(0), y = f(1), z = f(2);
      const double horizontal = std::hypot(x, y);
      // With the current pose as reference, the tracker stays in its face.
      const Pointing p = ChooseFace(std::atan2(-x, y) / kDegToRad,
                                    std::atan2(z, horizontal) / kDegToRad, s.az, s.el);
      move.to_az = static_cast<float>(p.az);
      move.to_el = static_cast<float>(p.el);
      move.to_distance = static_cast<float>(std::hypot(horizontal, z));
      return StartMotion(move, instant);
    }
    case ltc::PointToSpherical: {
      // The target azimuth and elevation (fourth and fifth floats) choose the face.
      const bool has_target = request.parameter_float_size() >= 5;
      // Without target floats, the reference is the point itself, so the given face is always
      // kept.
      const Pointing p = ChooseFace(f(0), f(1), has_target ? f(3) : f(0), has_target ? f(4) : f(1));
      move.to_az = static_cast<float>(p.az);
      move.to_el = static_cast<float>(p.el);
      // A reflector that the beam finds where it points stays at its own distance: the request's
      // distance only says how far out the beam is aimed (a jog always asks for the same one).
      move.to_distance = s.lock_on_after_point ? s.distance : f(2);
      const bool from_back = s.el > 90.0f || s.el < -90.0f;
      // Returning from the back face to the front face ends the two-face measurement. The cycle
      // then goes A, B, C, D and back to A.
      if (s.drel_walk && from_back && std::abs(p.el) <= 90.0) {
        // The two-face measurement is over: the reflector is carried to the next position.
        const auto next = DrelWalkPositions()[static_cast<std::size_t>(s.drel_walk_next % 4)];
        s.drel_walk_next = (s.drel_walk_next + 1) % 4;
        move.to_az = next[0];
        move.to_el = next[1];
        move.to_distance = next[2];
        move.end_op_mode = ltc::Tracking;
        move.end_tracking = true;
      }
      return StartMotion(move, instant);
    }
    case ltc::KORAPointToSpherical:
      // A KORA move only turns the sensor angles. The tracker's distance and modes are not
      // touched.
      move.sensor = true;
      move.from_az = s.kora_az;
      move.from_el = s.kora_el;
      move.to_az = f(0);
      move.to_el = f(1);
      return StartMotion(move, instant);
    case ltc::SpiralSearch:
    case ltc::Track:
      // These lock at once and cancel any move, without a timed motion.
      motion_.active = false;
      s.op_mode = ltc::Tracking;
      s.tracking = true;
      break;
    case ltc::RelaxMotors:
      motion_.active = false;
      s.op_mode = ltc::Idle;
      s.tracking = false;
      break;
    default: break;
  }
  return start;
}

TrackerSimulator::Clock::time_point TrackerSimulator::StartMotion(Motion move, bool instant) {
  // The duration is the larger of the azimuth and elevation turns over the speed; distance is not
  // counted. For example, az 0 to 90 and el 0 to 30 at 45 deg/s take 2 s. A speed of zero or less
  // ends the move at its start.
  const double turn = std::max(std::abs(double{move.to_az} - move.from_az),
                               std::abs(double{move.to_el} - move.from_el));
  move.end = move.start;
  if (!instant && angular_speed_deg_s_ > 0.0) {
    move.end += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(turn / angular_speed_deg_s_));
  }
  move.active = true;
  motion_ = move;
  // An instant move ends now and is applied at once by the AdvanceMotion below. The returned time
  // is still move.end.
  if (instant) motion_.start = motion_.end = Clock::now();
  AdvanceMotion(Clock::now());
  return move.end;
}

bool TrackerSimulator::MotionAt(TrackerState& s, Clock::time_point now) const {
  if (!motion_.active) return true;
  const Motion& m = motion_;
  const bool arrived = now >= m.end;
  double part = 1.0;
  if (!arrived) {
    // Progress is linear in time. Before the start it is 0, so the pose stays at the from values.
    // For example, halfway from az 0 to 90 reads 45.
    part = now <= m.start ? 0.0
                          : std::chrono::duration<double>(now - m.start).count() /
                                std::chrono::duration<double>(m.end - m.start).count();
  }
  const auto along = [&](float from, float to) {
    // Once arrived, the exact target value is used, so no rounding from the interpolation remains.
    return arrived ? to : static_cast<float>(from + (double{to} - from) * part);
  };
  if (m.sensor) {
    s.kora_az = along(m.from_az, m.to_az);
    s.kora_el = along(m.from_el, m.to_el);
    return arrived;
  }
  s.az = along(m.from_az, m.to_az);
  s.el = along(m.from_el, m.to_el);
  s.distance = along(m.from_distance, m.to_distance);
  // While moving, the tracker reads as Position and not tracking. The move's end modes apply only
  // on arrival.
  s.op_mode = arrived ? m.end_op_mode : ltc::Position;
  s.tracking = arrived && m.end_tracking;
  return arrived;
}

void TrackerSimulator::AdvanceMotion(Clock::time_point now) {
  // The move is retired only after it has arrived.
  if (MotionAt(state_, now)) motion_.active = false;
}

void TrackerSimulator::StopMotion(Clock::time_point now) {
  AdvanceMotion(now);
  if (!motion_.active) return;
  // The pose stays at its interpolated point. Only a body move sets Position and not tracking; a
  // sensor move leaves the modes as they are.
  motion_.active = false;
  if (!motion_.sensor) {
    state_.op_mode = ltc::Position;
    state_.tracking = false;
  }
}

void TrackerSimulator::StreamProc() {
  StreamClient client(realtime_listener_);
  std::uint32_t timestamp = 0;
  std::uint32_t repeats = 0;  // samples already streamed with the current time stamp
  std::mt19937 noise_engine(options_.noise_seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // The next sample's time stamp, advanced only every time_stamp_repeat samples.
  const auto next_time_stamp = [&](const TrackerState& s) {
    // A stuck time stamp stays at its first value.
    if (s.time_stamp_stuck && timestamp != 0) return timestamp;
    // With time_stamp_repeat 3, the stamps go 1, 1, 1, 2, 2, 2 and so on. A repeat of 0 counts as
    // 1.
    if (timestamp == 0 || ++repeats >= std::max<std::uint32_t>(1, s.time_stamp_repeat)) {
      ++timestamp;
      repeats = 0;
    }
    return timestamp;
  };
  const auto sample_of = [&](const TrackerState& s, std::uint32_t stamp) {
    ltc::RealTimeData m = SampleFor(s, stamp);
    // Noise moves x, y and z only, and the distance is recomputed from them unless it is NaN.
    // Azimuth and elevation keep their noiseless values.
    if (s.position_noise > 0.0f) {
      m.set_x(m.x() + s.position_noise * noise(noise_engine));
      m.set_y(m.y() + s.position_noise * noise(noise_engine));
      m.set_z(m.z() + s.position_noise * noise(noise_engine));
      if (!s.distance_nan) {
        m.set_distance(static_cast<float>(
            std::sqrt(double{m.x()} * m.x() + double{m.y()} * m.y() + double{m.z()} * m.z())));
      }
    }
    return m;
  };
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t> frame;
  auto next_due = Clock::now();
  const auto drop_client = [&] {
    client.Drop();
    realtime_client_up_.store(false);
  };

  while (running_.load()) {
    double rate = 0.0;
    bool paused = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = stream_rate_hz_;
      // Freezing the tracker also pauses the stream.
      paused = stream_paused_ || frozen_;
    }

    std::chrono::microseconds wait{0};
    // With no client, the loop waits 50 ms. When paused it waits 2 ms, so queued samples leave
    // soon. With a positive rate it waits until the next sample is due, at most 50 ms. With a rate
    // of zero or less it does not wait.
    if (!client.Present()) {
      wait = kPollStep;
    } else if (paused) {
      wait = kPausedPollStep;
    } else if (rate > 0.0) {
      const auto now = Clock::now();
      if (next_due > now) {
        wait = std::min<std::chrono::microseconds>(
            kPollStep, std::chrono::ceil<std::chrono::microseconds>(next_due - now));
      }
    }
    const StreamClient::Event event = client.Wait(wait);
    if (event == StreamClient::Event::kConnected) {
      // The first sample after a connect is due at once.
      next_due = Clock::now();
      realtime_client_up_.store(true);
      realtime_connections_.fetch_add(1);
      continue;
    }
    if (event == StreamClient::Event::kGone) {
      drop_client();
      continue;
    }
    if (!client.Present()) continue;
    std::deque<ltc::RealTimeData> queued;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue is taken under the lock and written without it, so QueueSample is not blocked by
      // socket writes.
      queued.swap(queued_samples_);
    }
    bool queue_failed = false;
    for (const auto& sample : queued) {
      FrameInto(sample, frame);
      if (!WriteAll(client.Fd(), frame.data(), frame.size(), running_)) {
        queue_failed = true;
        break;
      }
      samples_sent_.fetch_add(1);
    }
    if (queue_failed) {
      drop_client();
      continue;
    }
    // Queued samples have already gone out, even while paused.
    if (paused) continue;
    if (rate > 0.0 && Clock::now() < next_due) continue;

    TrackerState snapshot;
    std::deque<StreamFault> faults;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Fault frames are built at timestamp + 1 without advancing the stamp counter. Faults are
      // consumed only on a periodic send.
      faults.swap(realtime_faults_);
      AdvanceMotion(Clock::now());
      snapshot = state_;
    }
    batch.clear();
    bool close_after = false;
    bool broken = false;  // the stream cannot be followed after this fault: no samples behind it
    for (StreamFault fault : faults) {
      const auto sample = FrameOf(SampleFor(snapshot, timestamp + 1));
      const auto bytes = FaultBytes(fault, sample);
      batch.insert(batch.end(), bytes.begin(), bytes.end());
      // A zero-length or garbage frame lets the batch continue with samples. Closing mid-frame or
      // an oversized length ends the batch there.
      if (fault == StreamFault::kCloseMidFrame || fault == StreamFault::kOversizedLength) {
        close_after = fault == StreamFault::kCloseMidFrame;
        broken = true;
        break;
      }
    }
    std::uint64_t samples = 0;
    if (!broken) {
      // A positive rate sends one sample per period. Otherwise each write carries frames_per_write
      // samples, at least one.
      const std::size_t n = rate > 0.0 ? 1 : std::max<std::size_t>(1, options_.frames_per_write);
      for (std::size_t i = 0; i < n; ++i) {
        FrameInto(sample_of(snapshot, next_time_stamp(snapshot)), frame);
        batch.insert(batch.end(), frame.begin(), frame.end());
      }
      samples = n;
    }
    if (!WriteAll(client.Fd(), batch.data(), batch.size(), running_)) {
      drop_client();
      continue;
    }
    // Samples are counted only after the write succeeds.
    samples_sent_.fetch_add(samples);
    if (close_after) drop_client();
    if (rate > 0.0) {
      next_due +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      // At 100 Hz the period is 10 ms. When more than 100 ms behind, the schedule restarts from
      // now instead of sending a burst to catch up.
      if (Clock::now() - next_due > std::chrono::milliseconds(100)) next_due = Clock::now();
    }
  }
  // At exit the client is closed and realtime_client_up_ reads false.
  drop_client();
}

}  // namespace tovik::sim

// The protobuf link's command set: one request per operation, results read from the replies.
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/HardwareCommunication.h"

namespace tovik::lt {

namespace ltc = LaserTrackerCommunication;

namespace {

// The DrelParameters record and the wire message hold the same twelve values in different orders;
// they are matched by name.
void ToWire(const DrelParameters& in, ltc::DrelCalibrationParameters& out) {
  // Every field of the record is copied into the message field of the same name. A field missing
  // from this list would leave its message field unset.
  out.set_t_offset(in.t_offset);
  out.set_z_offset(in.z_offset);
  out.set_tv_distance(in.tv_distance);
  out.set_t_deviation(in.t_deviation);
  out.set_z_deviation(in.z_deviation);
  out.set_squareness(in.squareness);
  out.set_slope_c(in.slope_c);
  out.set_slope_d(in.slope_d);
  out.set_warning_t_off(in.warning_t_off);
  out.set_warning_t_bd(in.warning_t_bd);
  out.set_warning_t_sqr(in.warning_t_sqr);
  out.set_warning_t_dist(in.warning_t_dist);
}

// Every field of out is overwritten. GetDrelCalibrationParameters calls this only after
// DrelExchange succeeds, so a failed read leaves the caller's record as it was.
void FromWire(const ltc::DrelCalibrationParameters& in, DrelParameters& out) {
  out.t_offset = in.t_offset();
  out.z_offset = in.z_offset();
  out.tv_distance = in.tv_distance();
  out.t_deviation = in.t_deviation();
  out.z_deviation = in.z_deviation();
  out.squareness = in.squareness();
  out.slope_c = in.slope_c();
  out.slope_d = in.slope_d();
  out.warning_t_off = in.warning_t_off();
  out.warning_t_bd = in.warning_t_bd();
  out.warning_t_sqr = in.warning_t_sqr();
  out.warning_t_dist = in.warning_t_dist();
}

}  // namespace

// The request goes out with no parameters. The reply's floats, ints and text go into locals and
// are dropped, so the caller gets only the ErrorType. wait decides whether ProcessCommand, after
// the acknowledgement, also waits for the procedure's notification.
ErrorType HardwareCommunication::SimpleCommand(ltc::MethodId method, bool wait, const char* trace) {
  BEAMHOST_LOG_TRACE(Log(), trace);
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  return ProcessCommand(method, {}, {}, {}, wait, floats, ints, text);
}

// Through ProcessCommand, an abort raises abort_requests_ and wakes the receivers before it claims
// the link. The exchange holding the link then ends with TaskAborted and gives the link up, and
// ClaimLink's 1 ms poll usually wins it next.
ErrorType HardwareCommunication::AbortProcedure() {
  return SimpleCommand(ltc::AbortProcedure, false, "AbortProcedure message is being processed");
}

ErrorType HardwareCommunication::DisableOpticalReference() {
  return SimpleCommand(ltc::DisableOpticalReference, false,
                       "DisableOpticalReference message is being processed");
}

ErrorType HardwareCommunication::DisableVL() {
  return SimpleCommand(ltc::NoVirtualLevelFrame, false, "DisableVL message is being processed");
}

ErrorType HardwareCommunication::EnableOpticalReference() {
  return SimpleCommand(ltc::EnableOpticalReference, false,
                       "EnableOpticalReference message is being processed");
}

ErrorType HardwareCommunication::EnableVL() {
  return SimpleCommand(ltc::ApplyVirtualLevelFrame, false, "EnableVL message is being processed");
}

ErrorType HardwareCommunication::ForceOpticalReference() {
  return SimpleCommand(ltc::ForceOpticalReference, false,
                       "ForceOpticalReference message is being processed");
}

ErrorType HardwareCommunication::PauseOpticalReference() {
  return SimpleCommand(ltc::PauseOpticalReference, false,
                       "PauseOpticalReference message is being processed");
}

ErrorType HardwareCommunication::RelaxMotors() {
  return SimpleCommand(ltc::RelaxMotors, false, "RelaxMotors message is being processed");
}

ErrorType HardwareCommunication::Track() {
  return SimpleCommand(ltc::Track, false, "Track message is being processed");
}

ErrorType HardwareCommunication::VirtualLevel() {
  // This is the one simple command that waits for the notification. VirtualLevel is also in
  // MoveAborted's list, so a pending abort stops it before it is sent. If it is left without its
  // notification, ProcessCommand writes an AbortProcedure within the same claim.
  return SimpleCommand(ltc::VirtualLevel, true, "VirtualLevel message is being processed");
}

ErrorType HardwareCommunication::WriteCalibrationParameters() {
  return SimpleCommand(ltc::WriteCalibrationParameters, false,
                       "WriteCalibrationParameters message is being processed");
}

ErrorType HardwareCommunication::EnableCameraSearch(bool on) {
  BEAMHOST_LOG_TRACE(Log(), "CameraSearch message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // The flag goes out as the single int parameter, 1 for on and 0 for off.
  return ProcessCommand(ltc::CameraSearch, {}, {on ? 1 : 0}, {}, false, floats, ints, text);
}

ErrorType HardwareCommunication::SetGreenLEDBlinking(bool on) {
  BEAMHOST_LOG_TRACE(Log(), "SetLEDMode message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  return ProcessCommand(ltc::SetLEDMode, {}, {on ? 1 : 0}, {}, false, floats, ints, text);
}

ErrorType HardwareCommunication::GetConnectedAccessory(std::uint16_t& accessory) {
  BEAMHOST_LOG_TRACE(Log(), "GetConnectedAccessory message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  const ErrorType result =
      ProcessCommand(ltc::GetConnectedAccessory, {}, {}, {}, false, floats, ints, text);
  if (result != ErrorType::Success) return result;
  // An acknowledgement that succeeded but carried no int counts as a failed exchange, and
  // accessory is left unchanged.
  if (ints.empty()) return ErrorType::CommunicationFailed;
  // Only the low 16 bits of the first int are kept. For example, 70000 becomes 4464.
  accessory = static_cast<std::uint16_t>(ints.front());
  return ErrorType::Success;
}

ErrorType HardwareCommunication::GetEnvironment(WeatherStationInfo& environment) {
  // A caller asking while a procedure runs gets the last reading at once: weather is polled
  // periodically and must not queue behind a homing that takes a minute.
  if (current_command_.load() != ltc::M_PH) {
    std::lock_guard<std::mutex> lock(environment_mutex_);
    environment = environment_;
    return ErrorType::Success;
  }
  // The link was free when checked. ProcessCommand still has to claim it, so a command that takes
  // the link in between only makes this call wait in ClaimLink.
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  const ErrorType result =
      ProcessCommand(ltc::GetEnvironment, {}, {}, {}, false, floats, ints, text);
  if (result != ErrorType::Success) return result;
  // A reply with fewer than three floats fails, and the cached reading stays as it was.
  if (floats.size() < 3) return ErrorType::CommunicationFailed;
  WeatherStationInfo reading;
  reading.temperature = floats[0];
  reading.pressure = floats[1];
  reading.humidity = floats[2];
  {
    // The cache is written under the mutex, so a concurrent cached read returns a complete
    // reading, never a mix of old and new values.
    std::lock_guard<std::mutex> lock(environment_mutex_);
    environment_ = reading;
  }
  environment = reading;
  return ErrorType::Success;
}

ErrorType HardwareCommunication::GetFirmwareVersion(std::string& version) {
  BEAMHOST_LOG_TRACE(Log(), "GetFirmwareVersion message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  // The version string is filled straight from the reply's text. RunExchange assigns it only on
  // success, so on any error the caller's string is left unchanged.
  return ProcessCommand(ltc::GetFWVersion, {}, {}, {}, false, floats, ints, version);
}

ErrorType HardwareCommunication::GetSerialNumber(std::string& serial_number) {
  BEAMHOST_LOG_TRACE(Log(), "GetSerialNumber message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  return ProcessCommand(ltc::GetSerialNumber, {}, {}, {}, false, floats, ints, serial_number);
}

ErrorType HardwareCommunication::GetModelNumber(std::uint16_t& model_number,
                                                DeviceModel& device_model) {
  BEAMHOST_LOG_TRACE(Log(), "GetModelNumber message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // result is not const because model 120 reuses it for the second query.
  ErrorType result = ProcessCommand(ltc::GetModelNumber, {}, {}, {}, false, floats, ints, text);
  if (result != ErrorType::Success) return result;
  if (ints.empty()) return ErrorType::CommunicationFailed;
  model_number = static_cast<std::uint16_t>(ints.front());
  // Numbers 80 and 90 map to fixed models and 120 asks again. Any other number leaves device_model
  // untouched, yet the call still returns Success with model_number set.
  switch (model_number) {
    case 80: device_model = DeviceModel::Zarn; break;
    case 90: device_model = DeviceModel::VeyraCore2; break;
    case 120: {
      // This model hosts another tracker; the device model is that tracker's.
      ints.clear();
      result = ProcessCommand(ltc::GetUnderlyingModelNumber, {}, {}, {}, false, floats, ints, text);
      if (result != ErrorType::Success) return result;
      if (ints.empty()) return ErrorType::CommunicationFailed;
      // The underlying number becomes the enum value directly, with no mapping like the cases
      // above. model_number keeps 120.
      device_model = static_cast<DeviceModel>(static_cast<std::uint16_t>(ints.front()));
      break;
    }
    default: break;
  }
  return ErrorType::Success;
}

ErrorType HardwareCommunication::GetVirtualLevelMatrix(std::vector<float>& matrix) {
  BEAMHOST_LOG_TRACE(Log(), "GetVirtualLevelMatrix message is being processed");
  std::vector<std::int32_t> ints;
  std::string text;
  const ErrorType result =
      ProcessCommand(ltc::GetVirtualLevelMatrix, {}, {}, {}, false, matrix, ints, text);
  if (result != ErrorType::Success) return result;
  // Only a reply of exactly nine floats succeeds. With any other count the call fails, but matrix
  // still holds what was received.
  return matrix.size() == 9 ? ErrorType::Success : ErrorType::CommunicationFailed;
}

ErrorType HardwareCommunication::SetVirtualLevelMatrix(const std::vector<float>& matrix) {
  BEAMHOST_LOG_TRACE(Log(), "SetVirtualLevelMatrix message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // The floats are sent as given; their count is not checked here, unlike the nine required on
  // reading.
  return ProcessCommand(ltc::SetVirtualLevelMatrix, matrix, {}, {}, false, floats, ints, text);
}

ErrorType HardwareCommunication::Home(int smr_size) {
  BEAMHOST_LOG_TRACE(Log(), "Home message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // Home waits for the notification for NotificationDeadline, and smr_size is the only int
  // parameter. An abort asked for meanwhile ends the wait with TaskAborted.
  return ProcessCommand(ltc::Home, {}, {smr_size}, {}, true, floats, ints, text);
}

ErrorType HardwareCommunication::KORAPointToSpherical(float az, float el, bool wait) {
  BEAMHOST_LOG_TRACE(Log(), "KORAPointToSpherical message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // Here wait goes out as 1 for waiting and 0 for not waiting. It also decides whether the
  // notification is awaited.
  return ProcessCommand(ltc::KORAPointToSpherical, {az, el}, {wait ? 1 : 0}, {}, wait, floats, ints,
                        text);
}

ErrorType HardwareCommunication::PointToCartesian(float x, float y, float z, bool wait) {
  BEAMHOST_LOG_TRACE(Log(), "PointToCartesian message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // Unlike KORAPointToSpherical, the int parameter is 0 when waiting and 2 when not. So wait=false
  // sends {2}, and only the acknowledgement is awaited.
  return ProcessCommand(ltc::PointToCartesian, {x, y, z}, {wait ? 0 : 2}, {}, wait, floats, ints,
                        text);
}

ErrorType HardwareCommunication::PointToSpherical(float az, float el, float distance, bool wait,
                                                  float target_az, float target_el) {
  BEAMHOST_LOG_TRACE(Log(), "PointToSpherical message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // Five floats go out in this order: az, el, distance, target_az, target_el.
  return ProcessCommand(ltc::PointToSpherical, {az, el, distance, target_az, target_el},
                        {wait ? 0 : 2}, {}, wait, floats, ints, text);
}

ErrorType HardwareCommunication::SetAccessoryPrmFile(const std::string& file_name,
                                                     const std::string& contents) {
  BEAMHOST_LOG_TRACE(Log(), "SetAccessoryPrmFile message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // Two strings go out, the file name first and then the contents.
  return ProcessCommand(ltc::SetAccessoryPRM, {}, {}, {file_name, contents}, false, floats, ints,
                        text);
}

ErrorType HardwareCommunication::SpiralSearch(float first, float second, float third) {
  BEAMHOST_LOG_TRACE(Log(), "SpiralSearch message is being processed");
  std::vector<float> floats;
  std::vector<std::int32_t> ints;
  std::string text;
  // NotificationWait reads the third float as the search time in milliseconds. It caps that at
  // kLongestSpiralSearch and adds kSpiralSearchReportMargin. For example, third=30000 gives
  // max(usual deadline, 30 s + margin). A value of zero, below zero or NaN counts as 0, so the
  // usual deadline applies.
  return ProcessCommand(ltc::SpiralSearch, {first, second, third}, {}, {}, true, floats, ints,
                        text);
}

ErrorType HardwareCommunication::GetDrelCalibrationParameters(DrelParameters& parameters) {
  BEAMHOST_LOG_TRACE(Log(), "GetDrelCalibrationParameters message is being processed");
  // Drel requests skip ProcessCommand. DrelExchange waits only for the acknowledgement, within a
  // single reply wait, and first settles any acknowledgements this method still owes.
  ltc::BasicCommands request;
  request.set_method(ltc::GetDrelCalibrationParameters);
  ltc::Response reply;
  const ErrorType result = DrelExchange(request, reply);
  // The parameters are filled only on success. On any error the caller's record is left unchanged.
  if (result == ErrorType::Success) FromWire(reply.drel_parameters(), parameters);
  return result;
}

ErrorType HardwareCommunication::SetDrelCalibrationParameters(const DrelParameters& parameters) {
  BEAMHOST_LOG_TRACE(Log(), "SetDrelCalibrationParameters message is being processed");
  ltc::BasicCommands request;
  request.set_method(ltc::SetDrelCalibrationParameters);
  // The nested message is created in the request and filled in place.
  ToWire(parameters, *request.mutable_drel_parameters());
  ltc::Response reply;
  // The reply's content is not used. Only its error code, mapped through ToErrorType, reaches the
  // caller.
  return DrelExchange(request, reply);
}

}  // namespace tovik::lt

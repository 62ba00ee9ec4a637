// The protobuf link's real-time stream: RealTimeData frames published as RealTimeInfo.
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/ProtobufLogRouter.h"
#include "link/HardwareCommunication.h"

namespace tovik::lt {

namespace ltc = LaserTrackerCommunication;

void HardwareCommunication::DataProc() {
  const common::LoggerHandle log = Log();
  // A repeated complaint of protobuf about this connection's frames is logged once.
  const common::ProtobufLogRouter::Scope protobuf_log(logger_ ? logger_->GetHwCommLoggerName()
                                                              : nullptr);
  // Frames are parsed where the connection's buffer holds them: nothing is copied or allocated
  // per sample once the buffer has its size.
  bool failing = false;
  // One message for the whole stream: a parse clears it, a fresh one per sample would be built and
  // destroyed for nothing.
  ltc::RealTimeData message;
  // This thread publishes every sample: its Notify takes the publisher's fast path.
  const PublishingThread publishing(*this);
  while (data_proc_running_.load()) {
    const std::uint8_t* frame = nullptr;
    std::size_t size = 0;
    if (!ReceiveFrame(frame, size)) {
      // After a refused fence a subscriber waits until this thread shows that it is in no Notify;
      // on a silent stream it does so here, at each receive time-out.
      publishing.Idle();
      if (!data_proc_running_.load()) break;  // woken by Disconnect
      if (IsDataConnectionLost()) {
        // The peer is gone: reading on would only fail again at full speed. The loss stays
        // visible through IsRealTimeStreamUp until the link is connected anew.
        BEAMHOST_LOG_ERROR(log, "Real-time connection lost, the receive thread ends");
        stream_lost_.store(true);
        return;
      }
      if (!failing) BEAMHOST_LOG_ERROR(log, "Error in receiving message");
      failing = true;
      continue;
    }
    failing = false;
    if (!ParseLengthPrefixed(message, frame, size)) {
      BEAMHOST_LOG_ERROR(log, "Failed to deserialize");
      continue;
    }
    ProcessRealTimeData(message);
  }
}

void HardwareCommunication::ProcessRealTimeData(const ltc::RealTimeData& message) {
  // The level windows first and their division last: the division can start as soon as the sums
  // are in, while the record's stores, ahead of it, retire and drain instead of waiting for it.
  level_averages_.Push(message.level_x(), message.level_y());
  // The record is the link's own and every field the stream carries is overwritten, so it is not
  // cleared per sample; only a six-DoF block left by an earlier sample is cleared.
  RealTimeInfo& info = real_time_record_;
  info.time_stamp = message.timestamp();
  info.az = message.az();
  info.el = message.el();
  info.distance = message.distance();
  info.x = message.x();
  info.y = message.y();
  info.z = message.z();
  info.is_measurement_valid = message.is_measurement_valid();
  info.is_warmed_up = message.is_warmed_up();
  info.is_tracking = message.is_tracking();
  info.battery_power = message.batt_pow();
  info.op_mode = ToDeviceOpMode(message.op_mode());
  if (message.acctype() == ltc::KORA) {
    info.is_six_dof_present = true;
    info.is_six_dof_tracking = message.is_kora_tracking();
    info.six_dof_pitch = message.pitch();
    info.six_dof_roll = message.roll();
    info.six_dof_yaw = message.yaw();
    info.six_dof_az = message.kora_az();
    info.six_dof_el = message.kora_el();
    info.six_dof_op_mode = ToDeviceOpMode(message.acc_opmode());
  } else if (info.is_six_dof_present) {
    info.is_six_dof_present = false;
    info.is_six_dof_tracking = false;
    info.six_dof_pitch = 0.0f;
    info.six_dof_roll = 0.0f;
    info.six_dof_yaw = 0.0f;
    info.six_dof_az = 0.0f;
    info.six_dof_el = 0.0f;
    info.six_dof_op_mode = TrackerOpMode::Idle;
  }
  const auto [level_x, level_y] = level_averages_.Means();
  info.level_x = static_cast<float>(level_x);
  info.level_y = static_cast<float>(level_y);
  Notify(info);
}

}  // namespace tovik::lt

// The legacy link's command set: one packet per command, queries wait for their reply slot.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "link/CommunicationLegacy.h"

namespace tovik::lt {

namespace {

// Short names for LegacyPacket's class codes. Each is the class byte of the commands built in this
// file, and the method numbers passed beside them are written unchanged as the method byte.
constexpr int kClassTrackerCommand = LegacyPacket::kClassTrackerCommand;  // 148
constexpr int kClassOperationMode = LegacyPacket::kClassOperationMode;    // 150
constexpr int kClassReply = LegacyPacket::kClassReply;                    // 153
constexpr int kClassSixD = LegacyPacket::kClassSixDTracker;               // 154
constexpr int kClassLed = LegacyPacket::kClassLed;                        // 158
constexpr int kClassScan = LegacyPacket::kClassScan;                      // 159
constexpr int kClassReferenceMap = LegacyPacket::kClassReferenceMap;      // 161

}  // namespace

// The check is swapped under abort_check_mutex_, so a query reading it on another thread sees
// either the old function or the new one whole. Passing an empty function turns the check off.
void CommunicationLegacy::SetAbortCheck(std::function<bool()> aborted) {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  abort_check_ = std::move(aborted);
}

bool CommunicationLegacy::AbortAsked() const {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  // The check runs with abort_check_mutex_ held. If the check itself calls SetAbortCheck, it would
  // lock the same non-recursive mutex again on that thread.
  return abort_check_ && abort_check_();
}

// A cleared reader_running_ means the link has closed, so a query still waiting gives up instead
// of waiting out its limit.
bool CommunicationLegacy::Stopped() const { return !reader_running_.load() || AbortAsked(); }

template <typename T>
ErrorType CommunicationLegacy::Ask(const std::function<ErrorType()>& send, LegacyReplySlot<T>& slot,
                                   T& value) {
  using Clock = std::chrono::steady_clock;
  using Wait = typename LegacyReplySlot<T>::Wait;
  // The exchange empties the slot before the first try and, when it ends, leaves the answers its
  // unanswered tries still owe to be dropped, so no later query takes them.
  typename LegacyReplySlot<T>::Exchange exchange(slot, kLateAnswerLimit);
  // The whole query shares one deadline, taken before the first try. It is only checked after a
  // try ends, so a try begun just before the deadline still runs its full length.
  const auto limit = Clock::now() + kQueryLimit;
  for (;;) {
    // A request or its reply may be lost on the way: only a tracker that stays silent all along
    // (the silence rule) or a query that outlasts its limit fails it.
    const std::int64_t heard = silence_.LastHeard();
    // Once the tracker is already silent past the limit, this try waits kReplyTimeout (2000 ms)
    // instead of kQueryRetryInterval (1000 ms), and its outcome decides the query.
    const bool last_try = silence_.IsSilentPastLimit();
    // Asking is marked before the send, and NotAsked undoes it when the send fails. The exchange
    // then owes answers only for tries that actually went out.
    exchange.Asking();
    const ErrorType sent = send();
    if (sent != ErrorType::Success) {
      exchange.NotAsked();
      return sent;
    }
    const auto try_end = Clock::now() + (last_try ? kReplyTimeout : kQueryRetryInterval);
    T answer{};
    for (;;) {
      // Each wait is at most kAbortPoll (20 ms), so the abort check and the link state are looked
      // at about fifty times a second while the answer is awaited.
      const Wait wait = exchange.Take(answer, kAbortPoll);
      if (wait == Wait::Answer) {
        value = answer;
        return ErrorType::Success;
      }
      // Ended: the link closed (and may be open again) while the query waited.
      if (wait == Wait::Ended || Stopped()) return ErrorType::CommunicationFailed;
      // The try's time is up without an answer, so the outer loop sends the request again.
      if (Clock::now() >= try_end) break;
      // The silence limit passed during this try: the try asked now decides, so the verdict
      // comes a query's wait after the limit, not up to a retry later.
      if (!last_try && silence_.IsSilentPastLimit()) break;
    }
    // If anything arrived during the last try, LastHeard has moved and the tracker is not lost.
    // The query then goes on asking until its overall limit.
    if (last_try && silence_.LastHeard() == heard) {
      // Passing the `heard` that was read before the try lets MarkLost refer to that exact
      // silence.
      silence_.MarkLost(heard);
      BEAMHOST_LOG_ERROR(
          Log(), "The tracker sent nothing for {} ms and left a query unanswered",
          std::chrono::duration_cast<std::chrono::milliseconds>(silence_.SilentFor()).count());
      return ErrorType::CommunicationFailed;
    }
    if (Clock::now() >= limit) return ErrorType::CommunicationFailed;
  }
}

template <typename T>
ErrorType CommunicationLegacy::Query(int packet_class, int method, LegacyReplySlot<T>& slot,
                                     T& value) {
  // The lambda holds references to the arguments, which stay valid because Ask calls it only
  // before returning. Each try sends the bare command, with no fields.
  return Ask<T>([&] { return SerializePacketLegacyAndSend(packet_class, method); }, slot, value);
}

ErrorType CommunicationLegacy::DetectAccessory(std::uint16_t& accessory) {
  const auto log = Log();
  BEAMHOST_LOG_TRACE(log, "Processing DetectAccessory");
  std::uint32_t code = 0;
  ErrorType result = ErrorType::Success;
  // model_number_ stays 0 until discovery or GetDeviceModel has run, so before either of them this
  // takes the branch that uses accessory_slot_.
  if (model_number_.load() == 40) {
    // Model 40 answers through the model-number reply, asked for a moment after each search.
    result = Ask<std::uint32_t>(
        [this] {
          const ErrorType sent = SerializePacketLegacyAndSend(kClassSixD, 115);
          if (sent != ErrorType::Success) return sent;
          // The sleep sits inside the send function, so every retry repeats the search, the 10 ms
          // pause and the model-number request.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // If the search was written but this request fails, Ask undoes the try and ends the
          // query with this error.
          return SerializePacketLegacyAndSend(kClassReply, 2);
        },
        model_number_slot_, code);
  } else {
    result = Ask<std::uint32_t>([this] { return SerializePacketLegacyAndSend(kClassSixD, 115); },
                                accessory_slot_, code);
  }
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, "Accessory Search timedout waiting to receive acknowledgement");
    return result;
  }
  // For example, an answered code of 400 gives accessory 2. Any code outside the three listed, 0
  // included, gives 0.
  switch (code) {
    case 380: accessory = 1; break;
    case 400: accessory = 2; break;
    case 410: accessory = 3; break;
    default: accessory = 0; break;
  }
  return ErrorType::Success;
}

ErrorType CommunicationLegacy::GetDeviceModel(std::uint16_t& model_number,
                                              DeviceModel& device_model) {
  BEAMHOST_LOG_TRACE(Log(), "Processing GetDeviceModel");
  std::uint32_t value = 0;
  const ErrorType result = Query(kClassSixD, 135, device_model_slot_, value);
  if (result != ErrorType::Success) return result;
  // Only the low 16 bits of the answer are kept.
  const auto number = static_cast<std::uint16_t>(value);
  DeviceModel model = DeviceModel::OldDevice;
  if (number == 40) model = DeviceModel::VeyraPro;
  if (number == 60 || number == 70) model = DeviceModel::VeyraPlus;
  // The link keeps the values before filling the out-parameters. DetectAccessory and
  // StartRTDataTransmission then branch on the new model number.
  model_number_.store(number);
  device_model_.store(static_cast<std::uint16_t>(model));
  model_number = number;
  device_model = model;
  return ErrorType::Success;
}

ErrorType CommunicationLegacy::GetWeatherStationData() {
  BEAMHOST_LOG_TRACE(Log(), "Processing GetWeatherStationData");
  // This only sends. Unlike the queries it neither waits nor retries, so Success means just that
  // the datagram was written.
  return SerializePacketLegacyAndSend(kClassSixD, 65);
}

ErrorType CommunicationLegacy::TckGetModelNumber(std::uint32_t& value) {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckGetModelNumber");
  return Query(kClassReply, 2, model_number_slot_, value);
}

ErrorType CommunicationLegacy::TckGetSerialNumber(std::uint32_t& value) {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckGetSerialNumber");
  return Query(kClassReply, 5, serial_number_slot_, value);
}

ErrorType CommunicationLegacy::TckGetAccSerialNumber(std::uint32_t& value) {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckGetAccSerialNumber");
  // The slot is shared with the tracker's serial number: the slot's count of owed answers keeps
  // an answer to that query from being taken for this one, and the other way round.
  return Query(kClassReply, 16, serial_number_slot_, value);
}

ErrorType CommunicationLegacy::TckGetFWVersion(std::string& version) {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckGetFWVersion");
  std::uint32_t major = 0;
  // The two halves are separate queries in turn. A failure of either leaves `version` untouched,
  // and major 3 with minor 12 gives "3.12".
  ErrorType result = Query(kClassReply, 3, fw_version_major_slot_, major);
  if (result != ErrorType::Success) return result;
  std::uint32_t minor = 0;
  result = Query(kClassReply, 4, fw_version_minor_slot_, minor);
  if (result != ErrorType::Success) return result;
  version = std::to_string(major) + "." + std::to_string(minor);
  return ErrorType::Success;
}

ErrorType CommunicationLegacy::SetOperationMode(TrackerOperationMode mode) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetOperationMode");
  // Counted under command_mutex_, so a stop written again never follows it.
  return SendCommand(kClassOperationMode, 2, static_cast<std::uint32_t>(mode));
}

ErrorType CommunicationLegacy::TckServoMoveTo(const float& azimuth, const float& elevation) {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckServoMoveTo");
  // The fields go elevation before azimuth, followed by two zero floats. KoraJogTo instead puts
  // the zeros first and the pair last.
  return SendMove(kClassSixD, 24, elevation, azimuth, 0.0f, 0.0f);
}

ErrorType CommunicationLegacy::KoraJogTo(const float& azimuth, const float& elevation) {
  BEAMHOST_LOG_TRACE(Log(), "Processing KoraJogTo");
  return SendMove(kClassSixD, 200, 0.0f, 0.0f, elevation, azimuth);
}

ErrorType CommunicationLegacy::SetTckInitTrackDistance(float distance) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetTckInitTrackDistance");
  // A parameter, sent plainly and not counted.
  return SerializePacketLegacyAndSend(kClassSixD, 47, distance);
}

ErrorType CommunicationLegacy::TckResetLaserDistance() {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckResetLaserDistance");
  return SerializePacketLegacyAndSend(kClassTrackerCommand, 8);
}

ErrorType CommunicationLegacy::SetSpiralSearchFrequency(float value) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetSpiralSearchFrequency");
  return SerializePacketLegacyAndSend(kClassSixD, 82, value);
}

ErrorType CommunicationLegacy::SetSpiralSearchMultiplier(float value) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetSpiralSearchMultiplier");
  return SerializePacketLegacyAndSend(kClassSixD, 84, value);
}

ErrorType CommunicationLegacy::SetOpticalReferenceMode(std::uint32_t mode, std::uint32_t value) {
  return SerializePacketLegacyAndSend(kClassSixD, 192, mode, value);
}

ErrorType CommunicationLegacy::StartReferenceMap(std::uint32_t method, std::uint32_t& first,
                                                 std::uint32_t& second) {
  BEAMHOST_LOG_TRACE(Log(), "Processing StartReferenceMap");
  // Any method other than 1 is written as the method byte with no fields and no wait, leaving
  // `first` and `second` untouched.
  if (method != 1)
    return SerializePacketLegacyAndSend(kClassReferenceMap, static_cast<int>(method));
  std::pair<std::uint32_t, std::uint32_t> values;
  const ErrorType result = Query(kClassReferenceMap, 1, reference_map_slot_, values);
  if (result != ErrorType::Success) return result;
  first = values.first;
  second = values.second;
  return ErrorType::Success;
}

ErrorType CommunicationLegacy::StartRTDataTransmission() {
  BEAMHOST_LOG_TRACE(Log(), "Processing StartRTDataTransmission");
  // Model 40 gets an extra header-form packet first. Its result is ignored, so only the second
  // send decides the return value.
  if (model_number_.load() == 40) {
    SerializePacketLegacyAndSend(std::array<std::uint8_t, 4>{kClassSixD, 0x00, 0x61, 0xFF});
  }
  // The header form is needed because this header's second byte is 0x01, where CommandHeader
  // always writes 0.
  return SerializePacketLegacyAndSend(std::array<std::uint8_t, 4>{kClassSixD, 0x01, 0x37, 0xFF});
}

ErrorType CommunicationLegacy::StopRTDataTransmission() {
  BEAMHOST_LOG_TRACE(Log(), "Processing StopRTDataTransmission");
  // The stream and trigger switches are plain sends and are not counted against a stop.
  return SerializePacketLegacyAndSend(kClassSixD, 56);
}

ErrorType CommunicationLegacy::StartTTLTrigger() {
  BEAMHOST_LOG_TRACE(Log(), "Processing StartTTLTrigger");
  return SerializePacketLegacyAndSend(kClassSixD, 142);
}

ErrorType CommunicationLegacy::StopTTLTrigger() {
  BEAMHOST_LOG_TRACE(Log(), "Processing StopTTLTrigger");
  return SerializePacketLegacyAndSend(kClassSixD, 143);
}

ErrorType CommunicationLegacy::SetScanReady() {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetScanReady");
  // Scan-mode commands are counted, like the other commands that set what the axes do.
  return SendCommand(kClassScan, 9);
}

ErrorType CommunicationLegacy::SetStartScan() {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetStartScan");
  return SendCommand(kClassScan, 10);
}

ErrorType CommunicationLegacy::SetStopScan() {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetStopScan");
  return SendCommand(kClassScan, 11);
}

ErrorType CommunicationLegacy::SetKoraIndexSearch() {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetKoraIndexSearch");
  return SendCommand(kClassSixD, 116);
}

ErrorType CommunicationLegacy::SetKoraLedStatus(const std::uint8_t& state) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetKoraLedStatus");
  // Four single-byte fields: the state followed by three zeros.
  return SerializePacketLegacyAndSend(kClassLed, 3, state, std::uint8_t{0}, std::uint8_t{0},
                                      std::uint8_t{0});
}

ErrorType CommunicationLegacy::SetTrackerGreenLEDStatus(std::uint8_t state) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetLEDStatus");
  // The state is widened to a 32-bit field, unlike the one-byte state of the KORA LED.
  return SerializePacketLegacyAndSend(kClassLed, 1, std::uint32_t{state});
}

ErrorType CommunicationLegacy::SetCameraMode(std::uint32_t mode) {
  BEAMHOST_LOG_TRACE(Log(), "Processing SetCameraMode");
  return SendCommand(kClassSixD, 184, mode);
}

ErrorType CommunicationLegacy::EnableCameraSearch(std::uint8_t on) {
  BEAMHOST_LOG_TRACE(Log(), "Processing EnableCameraSearch");
  // This uses the same class and method as SetCameraMode. Any nonzero `on` writes the same packet
  // as SetCameraMode(1), and zero writes the same as SetCameraMode(0).
  return SendCommand(kClassSixD, 184, std::uint32_t{on != 0 ? 1U : 0U});
}

ErrorType CommunicationLegacy::TckPowerEnable() {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckPowerEnable");
  // Power commands are counted, so a repeated stop is never written after one of them.
  return SendCommand(kClassSixD, 48);
}

ErrorType CommunicationLegacy::TckPowerDisable() {
  BEAMHOST_LOG_TRACE(Log(), "Processing TckPowerDisable");
  return SendCommand(kClassSixD, 49);
}

}  // namespace tovik::lt

// Simulated legacy tracker: speaks the framed UDP link on loopback for the tests and benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/RawData.h"
#include "core/WeatherStationData.h"

namespace tovik::tools {

// What the simulated tracker is and how it starts.
struct LegacyTrackerSimOptions {
  // Address to bind: a loopback address, or "0.0.0.0" to also hear the discovery broadcast
  // (only inside a test namespace, where 255.255.255.255 is routed to loopback).
  std::string address = "127.0.0.1";
  std::uint16_t port = 40975;
  std::uint16_t model_number = 60;     // 40, 60 or 70 on this link
  std::uint32_t serial_number = 4711;  // discovery reply and TckGetSerialNumber
  std::uint32_t fw_major = 7;          // TckGetFWVersion answers
  std::uint32_t fw_minor = 12;
  // DetectAccessory answer: 380 (six-DoF sensor), 400 (probe), 410 (wireless six-DoF sensor) or
  // other. The first three also stream their accessory block (method 57 with the block's kind).
  std::uint32_t accessory_code = 0;
  std::uint32_t accessory_serial = 99;    // TckGetAccSerialNumber answer
  std::uint32_t reference_map_first = 7;  // StartReferenceMap(1) answer
  std::uint32_t reference_map_second = 9;
  double stream_rate_hz = 1000.0;  // real-time packets per second; 0: as fast as possible
  // How long the index search and the search run before the stream shows their end. The index
  // search ends in Position when the motors are powered; without power, or when asked to fail, it
  // falls back to Idle. The search ends in Track.
  std::chrono::milliseconds index_search_time{200};
  std::chrono::milliseconds search_time{200};
  bool index_search_fails = false;
  // How fast the axes turn to a move's target (TckServoMoveTo), in degrees a second on each axis;
  // 0: the stream shows the target at once.
  double servo_rate_deg_s = 0.0;
  // A move is carried out only while the tracker is in Position mode (as the firmware does);
  // false: in any mode but Idle. Powered off or idle, the motors never turn the axes.
  bool moves_need_position = false;
};

// Which layouts carry the accessory's block: the tracker block followed by the accessory block
// (method 57, the accessory kind in the fourth header byte; 59 with the trigger), or the
// accessory's own layout (six-DoF sensor 167, 164 with the trigger; probe 60, 66 with the
// trigger; the wireless sensor has none and keeps 57 and 59).
enum class LegacyAccessoryLayout { Combined, Own };
// How a layout reads where a test prints its case.
inline void PrintTo(LegacyAccessoryLayout layout, std::ostream* os) {
  *os << (layout == LegacyAccessoryLayout::Combined ? "Combined" : "Own");
}

// One datagram the tracker received, split into its header and fields.
struct LegacySimCommand {
  std::uint8_t packet_class = 0;
  std::uint8_t sub_byte = 0;
  std::uint8_t method = 0;
  std::uint8_t fourth_byte = 0;
  std::vector<std::uint8_t> fields;    // the bytes between the header and the end marker
  std::vector<std::uint8_t> datagram;  // the whole datagram as received
};

// Faults the stream can carry; each applies to the next `count` real-time packets.
enum class LegacyStreamFault {
  BadChecksum,      // the CRC-16 is off by one
  TruncatedBody,    // the last field bytes are cut off (markers intact)
  MarkerRunInBody,  // four 0x81 bytes in the fields, which end the packet early
  StrayBytes,       // garbage and a stray 0x80 before the start marker (packet itself intact)
};

// How queries are answered.
enum class LegacyReplyMode {
  Normal,
  Silent,     // no answer at all
  Late,       // answered after the reply delay
  Duplicate,  // answered twice
  Foreign,    // answered from another loopback address, which the link must ignore
};

// What happens to the reply of a disturbed command: it leaves late, or it leaves at once and a
// copy of the same datagram follows later.
enum class LegacyReplyFault { Late, Duplicate };
inline void PrintTo(LegacyReplyFault fault, std::ostream* os) {
  *os << (fault == LegacyReplyFault::Late ? "Late" : "Duplicate");
}

// What the queries answer (the model number: TckGetModelNumber and GetDeviceModel only; the
// stream, the discovery answer and model 40's ways keep the model the tracker started with).
struct LegacySimAnswers {
  std::uint32_t model_number = 0;
  std::uint32_t serial_number = 0;
  std::uint32_t fw_major = 0;
  std::uint32_t fw_minor = 0;
  std::uint32_t reference_map_first = 0;
  std::uint32_t reference_map_second = 0;
};

// What a skipped command loses on the way: the request (the tracker never sees it), or the reply
// (the tracker acts on the request, its answer is lost).
enum class LegacyLoss { Request, Reply };
inline void PrintTo(LegacyLoss loss, std::ostream* os) {
  *os << (loss == LegacyLoss::Request ? "Request" : "Reply");
}

// The simulated tracker. Start binds the port and runs a service thread (commands, replies,
// discovery) and a stream thread (real-time packets while streaming). Everything it sends uses the
// library's own codec. Every command is recorded.
//
// Behaviour: answers discovery (0x9A F0 85 50 with the sum of those four bytes as its checksum)
// with model and serial number; answers every query of the command set (model number, serial
// numbers, firmware version, accessory, device model, reference map; weather packet on
// GetWeatherStationData); acts on operation modes (index search and search end after their set
// times, in Position and Track), moves (the stream shows the target angles; the six-DoF jog turns
// the sensor, not the tracker; only a powered tracker that is not idle carries one out, and every
// operation-mode command and the power-off end a move under way where the axes stand), power,
// LEDs, camera mode, trigger (the stream switches to its TTL layout), scan states; streams from
// StartRTDataTransmission (9A 01 37) to StopRTDataTransmission (56) or Disconnect (8). Until a
// template is set, samples are those of a warmed-up tracker holding a reflector 2.5 m away, and
// heartbeats start at 1 and skip 0.
//
// Thread: every member may be called from any thread while the simulator runs.
class LegacyTrackerSim {
 public:
  explicit LegacyTrackerSim(LegacyTrackerSimOptions options = {});
  ~LegacyTrackerSim();
  LegacyTrackerSim(const LegacyTrackerSim&) = delete;
  LegacyTrackerSim& operator=(const LegacyTrackerSim&) = delete;

  // Binds the port and starts both threads. False when the socket cannot be bound.
  bool Start();
  // Stops both threads and closes the sockets; waits at most one poll period (50 ms).
  void Stop();

  // --- stream ---
  // Layout of the real-time packets: method 54, 57, 59, 60, 66, 111, 164, 167 or 179, and the
  // fourth header byte (accessory kind of methods 57 and 59). The trigger switches 54 to 111 and
  // 57 to 59 while it is on.
  void SetStreamLayout(std::uint8_t method, std::uint8_t accessory_byte = 0xFF);
  // Sub byte of the stream packets (model 40: 0 selects the short tracker block).
  void SetStreamSubByte(std::uint8_t sub_byte);
  void SetStreamRate(double hz);
  // Values of the streamed samples; the heartbeat counts up from the template's heartbeat (0 is
  // skipped: a tracker's sample counter is never 0), and the operation mode and the tracker's and
  // sensor's angles follow the commands.
  void SetSampleTemplate(const lt::RawData& sample);
  // A tracker standing tilted: the level X reading follows the azimuth the tracker points at,
  // amplitude_counts * cos(azimuth - direction_deg), in place of the template's. 0 switches it off.
  void SetTilt(double amplitude_counts, double direction_deg);
  // Model 40's interferometer. Until the first TckResetLaserDistance (0x94 method 8) the laser
  // distance is the template's; from a reset on the count restarts at 0 where the template then
  // stood, so a still target reads 0 and a moved one the path since the reset. A broken beam
  // clears the distance-valid status bit while it lasts, and the count comes back wrong by
  // `ifm_error` mm until the next reset.
  void SetBeamBroken(bool broken, float ifm_error = 250.0f);
  bool BeamBroken() const;
  float LastInitTrackDistance() const;  // the last SetTckInitTrackDistance (0x9A method 47)
  // The next index searches fall back to Idle (the encoder index was not found).
  void SetIndexSearchFails(bool fails);
  void SetWeather(const lt::WeatherStationData& weather);
  // Called for every streamed sample with the simulator's lock held, after the template, the
  // heartbeat, the commanded angles and the sensor status are applied: it may change any value
  // (the accessory blocks, the TTL block); it must not call the simulator. Empty: none.
  using SampleSource = std::function<void(lt::RawData& sample)>;
  void SetSampleSource(SampleSource source);
  // --- accessory ---
  // What the queries answer from now on (the accessory's answers: SetAccessory); at start those
  // of the options.
  LegacySimAnswers Answers() const;
  void SetAnswers(const LegacySimAnswers& answers);
  // Swaps the accessory (DetectAccessory answer 380, 400, 410 or another code, and its serial
  // number) at once, also while streaming: the stream switches to the layout of the new one.
  void SetAccessory(std::uint32_t code, std::uint32_t serial);
  // The layouts an accessory streams in (Combined at start); applies from the next SetAccessory.
  void SetAccessoryLayout(LegacyAccessoryLayout layout);
  // The six-DoF sensor's status in the stream: 0 until its index search (SetKoraIndexSearch) has
  // run (the wireless sensor needs none), then 2 while the tracker tracks and 1 otherwise.
  std::uint16_t SensorStatus() const;
  // Starts or stops streaming without a command (benchmarks).
  void SetStreaming(bool on);
  // Stops streaming after this many more packets (0: no limit).
  void SetStreamLimit(std::uint64_t packets);
  // Each stream datagram is also sent to this address (a plain receiver beside the link).
  void AddStreamMirror(const std::string& address, std::uint16_t port);
  bool IsStreaming() const;
  std::uint64_t PacketsStreamed() const;
  // Waits until `packets` have been streamed since start; false on time-out.
  bool WaitForPacketsStreamed(std::uint64_t packets, std::chrono::milliseconds timeout) const;
  // Notes the moment each of the next `capacity` stream datagrams was handed to the socket (just
  // before the send call), by heartbeat (benchmarks measure the latency to the host from it); 0
  // stops and clears.
  void RecordSendTimes(std::size_t capacity);
  std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> SendTimes() const;

  // --- misbehaviour ---
  void InjectStreamFault(LegacyStreamFault fault, int count);
  void SetReplyMode(LegacyReplyMode mode,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Silence: no replies, no stream, no discovery answer.
  void SetSilent(bool silent);
  // Lets the next `after` commands of this class and method through, then loses `count` of them
  // as `loss` says (by default the request: unanswered and without effect, though still
  // recorded; or only the reply: the command acts, its answer never leaves), then answers again;
  // everything else goes on as before. A later call replaces the rule.
  void SkipCommands(std::uint8_t packet_class, std::uint8_t method, int count,
                    LegacyLoss loss = LegacyLoss::Request, int after = 0);
  // Lets the next `after` commands of this class and method be answered as usual, then disturbs
  // the replies to the next `count` of them as `fault` says, `delay` being how late the reply (or
  // its copy) leaves; everything else goes on as before. A later call replaces the rule.
  void DisturbReplies(std::uint8_t packet_class, std::uint8_t method, LegacyReplyFault fault,
                      std::chrono::milliseconds delay, int count = 1, int after = 0);
  // Replies held back (late replies, late copies, discovery answers) that have not left yet: 0
  // once the last of them has been handed to the socket.
  std::size_t RepliesPending() const;
  // Replies to commands sent from the tracker's address so far or held back to leave later,
  // copies included (with RepliesPending 0, all of them have left).
  std::uint64_t RepliesMade() const;
  // Loses each datagram received (before it is recorded) and each one sent (stream, replies,
  // discovery answers) with probability `fraction`, drawn from a generator seeded with `seed`;
  // 0 stops it.
  void SetRandomLoss(double fraction, std::uint32_t seed);
  // Datagrams lost so far by SetRandomLoss, both ways; the received ones among them of a class and
  // method.
  std::uint64_t DatagramsLost() const;
  std::size_t CommandsLost(std::uint8_t packet_class, std::uint8_t method) const;
  // Falls silent (as SetSilent(true)) on receiving a command of this class and method, without
  // answering it: a tracker that stops at one step of a connection.
  void SetSilentOnCommand(std::uint8_t packet_class, std::uint8_t method);
  // Discovery answers carry a checksum off by one for the first `count` requests' first reply,
  // followed by a valid reply; with `only_invalid` no valid reply follows.
  void SetDiscoveryFault(int count, bool only_invalid = false);
  // Sends a body (framed with markers) or a raw datagram to the link, as from the tracker.
  bool SendBody(const std::vector<std::uint8_t>& body);
  bool SendDatagram(const std::vector<std::uint8_t>& datagram);
  // Sends a datagram from another loopback address (127.0.0.2), which the link must ignore.
  bool SendDatagramFromForeignAddress(const std::vector<std::uint8_t>& datagram);

  // --- what the tracker received ---
  std::vector<LegacySimCommand> Commands() const;
  std::size_t CountCommands(std::uint8_t packet_class, std::uint8_t method) const;
  // Waits for a command of this class and method received after the call started counting from
  // `already_seen` such commands; copies it to `command` when given.
  bool WaitForCommand(std::uint8_t packet_class, std::uint8_t method,
                      std::chrono::milliseconds timeout, LegacySimCommand* command = nullptr,
                      std::size_t already_seen = 0) const;
  void ClearCommands();
  std::uint32_t DiscoveryRequests() const;
  // True once a command has come in, so the simulator knows where to send.
  bool HasClient() const;
  // The port the link sends from and listens on (0 before the first command).
  std::uint16_t ClientPort() const;

  // --- state as the commands left it ---
  lt::TrackerOperationMode OperationMode() const;
  // Where the axes stand now (degrees), on their way when a move is under way.
  void AxisAngles(float& az, float& el) const;
  bool PowerOn() const;
  std::uint32_t GreenLedState() const;
  std::uint8_t KoraLedByte() const;
  std::uint32_t CameraMode() const;
  bool TriggerOn() const;
  int ScanState() const;  // 0 none, 9 ready, 10 scanning, 11 stopped (the scan command's method)
  std::uint16_t Port() const { return options_.port; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> datagram;
    bool foreign;
    unsigned char destination[16];  // sockaddr_in
  };

  void ServiceProc();
  void StreamProc();
  void Handle(const std::vector<std::uint8_t>& datagram, const void* sender_address);
  void Reply(const std::vector<std::uint8_t>& body);
  void SendNow(const std::vector<std::uint8_t>& datagram, bool foreign);
  void SendTo(const std::vector<std::uint8_t>& datagram, bool foreign, const void* destination);
  std::vector<std::uint8_t> NextStreamDatagram();
  void AnswerDiscovery(const void* sender_address);

  LegacyTrackerSimOptions options_;
  int socket_ = -1;
  int foreign_socket_ = -1;
  std::atomic<bool> running_{false};
  std::thread service_thread_;
  std::thread stream_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LegacySimCommand> commands_;
  std::deque<Pending> pending_;
  std::uint64_t replies_made_ = 0;
  std::size_t sending_ = 0;  // held-back replies taken from pending_ and not yet sent
  bool has_client_ = false;
  unsigned char client_[16] = {};  // sockaddr_in of the link
  std::vector<std::pair<std::string, std::uint16_t>> mirrors_;

  lt::RawData sample_;
  lt::WeatherStationData weather_;
  std::uint8_t stream_method_ = 54;
  std::uint8_t stream_accessory_ = 0xFF;
  std::uint8_t stream_sub_byte_ = 1;
  std::uint32_t next_heartbeat_ = 1;
  double stream_rate_hz_;
  bool streaming_ = false;
  std::uint64_t stream_limit_ = 0;
  std::uint64_t packets_streamed_ = 0;
  std::size_t send_times_capacity_ = 0;
  std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> send_times_;
  LegacyStreamFault fault_ = LegacyStreamFault::BadChecksum;
  int fault_count_ = 0;
  LegacyReplyMode reply_mode_ = LegacyReplyMode::Normal;
  std::chrono::milliseconds reply_delay_{0};
  bool silent_ = false;
  int silent_on_class_ = -1;
  int silent_on_method_ = -1;
  int skip_class_ = -1;
  int skip_method_ = -1;
  int skip_count_ = 0;
  LegacyLoss skip_loss_ = LegacyLoss::Request;
  bool dropping_reply_ = false;  // while Handle acts on a command whose reply is lost
  int skip_after_ = 0;
  int disturb_class_ = -1;
  int disturb_method_ = -1;
  int disturb_count_ = 0;
  int disturb_after_ = 0;
  LegacyReplyFault disturb_fault_ = LegacyReplyFault::Late;
  std::chrono::milliseconds disturb_delay_{0};
  bool disturbing_reply_ = false;  // while Handle acts on a command whose reply is disturbed
  LegacySimAnswers answers_;
  // Random loss: its own lock, as the stream thread sends without the simulator's.
  mutable std::mutex loss_mutex_;
  double loss_fraction_ = 0.0;
  std::mt19937 loss_random_;
  std::uint64_t datagrams_lost_ = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> commands_lost_;  // class, method
  bool Lost();
  int discovery_fault_count_ = 0;
  bool discovery_only_invalid_ = false;
  std::uint32_t discovery_requests_ = 0;
  bool accessory_query_pending_ = false;  // model 40 answers the accessory through 0x99 method 7

  lt::TrackerOperationMode operation_mode_ = lt::TrackerOperationMode::Idle;
  std::chrono::steady_clock::time_point mode_until_{};
  // A timed mode ends only after the stream has shown it: a stream thread that a busy machine held
  // back past the end would otherwise skip the mode, which a tracker streaming at its rate never
  // does.
  bool mode_streamed_ = false;
  bool power_on_ = false;
  bool index_search_fails_ = false;
  std::uint32_t green_led_ = 0;
  std::uint8_t kora_led_ = 0;
  std::uint32_t camera_mode_ = 0;
  bool trigger_on_ = false;
  int scan_state_ = 0;
  float target_az_ = 0.0f;
  double tilt_counts_ = 0.0;
  bool ifm_reset_ = false;
  float ifm_zero_ = 0.0f;   // the template's laser distance at the last reset
  float ifm_error_ = 0.0f;  // count lost on a beam break, until the next reset
  bool beam_broken_ = false;
  float pending_ifm_error_ = 0.0f;
  float init_track_distance_ = 0.0f;
  double tilt_direction_deg_ = 0.0;
  float target_el_ = 0.0f;
  // Where the axes stood when the last move began, and when (the epoch: no move under way).
  float move_from_az_ = 0.0f;
  float move_from_el_ = 0.0f;
  std::chrono::steady_clock::time_point move_start_{};
  // The axes' angles now, on their way from the last move's start to its target.
  void AnglesLocked(float& az, float& el) const;
  // Ends the move under way: the axes stay where they stand now.
  void StopMoveLocked();
  // Whether the motors drive the axes: powered and not idle.
  bool DrivenLocked() const;
  SampleSource sample_source_;
  LegacyAccessoryLayout accessory_layout_ = LegacyAccessoryLayout::Combined;
  // The stream method and accessory byte for the accessory code and layout.
  void ApplyAccessoryLayout();
  std::uint16_t SensorStatusLocked() const;
  bool sensor_indexed_ = false;
  std::chrono::steady_clock::time_point sensor_index_until_{};
  // Six-DoF sensor angles in encoder counts (2^26 a turn), streamed once a jog has set them.
  bool sensor_moved_ = false;
  std::int32_t sensor_el_counts_ = 0;
  std::int32_t sensor_az_counts_ = 0;
};

}  // namespace tovik::tools

// Simulated legacy tracker: command handling, replies, discovery and the real-time stream.
#include "LegacyTrackerSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "LegacyRealTimeEncoder.h"
#include "link/LegacyPacket.h"
#include "link/LegacyRealTimePacket.h"

namespace tovik::tools {

namespace {

using Clock = std::chrono::steady_clock;
using lt::LegacyPacket;
// Header bytes that mark a discovery request. Handle compares them with bytes 4 to 7 of a
// datagram, and their byte sum is the checksum a valid request must carry.
constexpr std::uint8_t kDiscoveryHeader[4] = {0x9A, 0xF0, 0x85, 0x50};
// Method byte of the discovery reply header.
constexpr std::uint8_t kDiscoveryReplyMethod = 0x86;

// Returns a UDP socket bound to address and port, or -1 after closing it when creation, address
// parsing or binding fails. Port 0 lets the system choose the port.
int OpenSocket(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR allows rebinding a port just released by an earlier run. SO_BROADCAST permits
  // sending to a broadcast address.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // A deep send buffer lets the stream run flat out without the sender blocking on loopback.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // inet_pton returns 1 only for a dotted IPv4 address. A host name therefore fails here and Start
  // returns false.
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the index-th 32-bit little-endian field, or 0 when the fields end too soon. For example,
// with 6 bytes index 0 reads bytes 0 to 3, and index 1 gives 0 because it needs 8 bytes.
std::uint32_t Word(const std::vector<std::uint8_t>& fields, std::size_t index) {
  return fields.size() >= 4 * (index + 1) ? WordAt(fields.data() + 4 * index) : 0;
}

// The word's bits are reinterpreted as a float, so a missing field reads as 0.0f.
float FloatField(const std::vector<std::uint8_t>& fields, std::size_t index) {
  const std::uint32_t bits = Word(fields, index);
  float value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Kind of the accessory block (fourth header byte of method 57) a tracker with this accessory
// code streams; 0 for none.
std::uint8_t AccessoryBlockKind(std::uint32_t accessory_code) {
  // Unlisted codes give 0. ApplyAccessoryLayout then streams plain tracker samples (method 54)
  // with accessory byte 0xFF.
  switch (accessory_code) {
    case 380: return static_cast<std::uint8_t>(lt::AccessoryKind::KORA);
    case 400: return static_cast<std::uint8_t>(lt::AccessoryKind::Lumo2);
    case 410: return static_cast<std::uint8_t>(lt::AccessoryKind::WKORA);
    default: return 0;
  }
}

// A sample of a tracker that has warmed up and sees a reflector 2.5 m away: status bits 1 (the
// distance is good) and 2 (warmed up), a strong ADM return and a lit PSD.
lt::RawData DefaultSample() {
  lt::RawData sample;
  lt::RawTrackerData& t = sample.tracker;
  // Heartbeat 1 makes the first streamed sample carry heartbeat 1.
  t.heartbeat = 1;
  t.system_status = 0x06;
  t.adm_distance = 2500.0f;
  t.adm_intensity = 20000;
  t.psd_intensity = 1000;
  t.laser_tube_intensity = 20000;
  return sample;
}

// The sensor's encoder counts for an angle in degrees (2^26 counts a turn).
std::int32_t SensorCounts(float degrees) {
  // Computed in double so large angles keep their precision. For example, 90 degrees gives 90 ×
  // 67108864 / 360 = 16777216 counts, and lround rounds halves away from zero.
  return static_cast<std::int32_t>(std::lround(double{degrees} * 67108864.0 / 360.0));
}

}  // namespace

LegacyTrackerSim::LegacyTrackerSim(LegacyTrackerSimOptions options)
    : options_(std::move(options)), stream_rate_hz_(options_.stream_rate_hz) {
  // Model 40 streams its short tracker block by default. SetStreamSubByte can change that later.
  if (options_.model_number == 40) stream_sub_byte_ = 0;
  // Without a known accessory code, the stream method and accessory byte keep their initial
  // values.
  if (AccessoryBlockKind(options_.accessory_code) != 0) ApplyAccessoryLayout();
  index_search_fails_ = options_.index_search_fails;
  answers_.model_number = options_.model_number;
  answers_.serial_number = options_.serial_number;
  answers_.fw_major = options_.fw_major;
  answers_.fw_minor = options_.fw_minor;
  answers_.reference_map_first = options_.reference_map_first;
  answers_.reference_map_second = options_.reference_map_second;
  // Last, because it also sets the heartbeat, the axis targets and the operation mode from the
  // default sample. No thread is running yet.
  SetSampleTemplate(DefaultSample());
}

LegacyTrackerSim::~LegacyTrackerSim() { Stop(); }

bool LegacyTrackerSim::Start() {
  // A second Start does nothing and reports success.
  if (running_.load()) return true;
  socket_ = OpenSocket(options_.address, options_.port);
  if (socket_ < 0) return false;
  foreign_socket_ = OpenSocket("127.0.0.2", 0);
  // Set before the threads start, so their loops run.
  running_.store(true);
  service_thread_ = std::thread(&LegacyTrackerSim::ServiceProc, this);
  stream_thread_ = std::thread(&LegacyTrackerSim::StreamProc, this);
  return true;
}

void LegacyTrackerSim::Stop() {
  // The exchange lets only the first Stop after a successful Start join and close. A Stop before
  // Start, or a repeated Stop, returns at once.
  if (!running_.exchange(false)) return;
  // Wakes StreamProc from its wait on changed_, so it sees running_ cleared without sleeping out
  // its timeout.
  changed_.notify_all();
  if (service_thread_.joinable()) service_thread_.join();
  if (stream_thread_.joinable()) stream_thread_.join();
  ::close(socket_);
  // The sockets are closed only after both threads are joined, so neither thread uses a closed
  // descriptor.
  socket_ = -1;
  if (foreign_socket_ >= 0) ::close(foreign_socket_);
  foreign_socket_ = -1;
}

void LegacyTrackerSim::ServiceProc() {
  // recvfrom discards the part of a longer datagram that does not fit in 2048 bytes.
  std::vector<std::uint8_t> buffer(2048);
  while (running_.load()) {
    // Late replies that are due go out first.
    std::vector<Pending> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      // Due replies are taken out under the lock but sent after it is released, so a slow send
      // does not hold up Handle or StreamProc.
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          due.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      // sending_ keeps the replies taken out but not yet sent counted in RepliesPending while they
      // go out without the lock.
      sending_ = due.size();
    }
    for (const Pending& p : due) SendTo(p.datagram, p.foreign, p.destination);
    if (!due.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      sending_ = 0;
    }

    pollfd fd{socket_, POLLIN, 0};
    // The 5 ms timeout bounds how late a due reply leaves and how soon a cleared running_ ends the
    // loop.
    if (::poll(&fd, 1, 5) <= 0) continue;
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n <= 0) continue;
    // A lost command is neither recorded in commands_ nor handled. Only its class and method, at
    // bytes 4 and 6 after the four markers, are kept for CommandsLost.
    if (Lost()) {
      if (n >= 8) {
        std::lock_guard<std::mutex> lock(loss_mutex_);
        commands_lost_.emplace_back(buffer[4], buffer[6]);
      }
      continue;
    }
    Handle(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), &sender);
  }
}

void LegacyTrackerSim::Handle(const std::vector<std::uint8_t>& datagram, const void* sender) {
  const std::size_t markers = 2 * LegacyPacket::kMarkerLength;
  // Needs both marker runs and a full header. The marker bytes themselves are not checked.
  if (datagram.size() < markers + LegacyPacket::kHeaderLength) return;
  LegacySimCommand command;
  command.packet_class = datagram[4];
  command.sub_byte = datagram[5];
  command.method = datagram[6];
  command.fourth_byte = datagram[7];
  // The fields run from after the header to just before the end markers.
  command.fields.assign(datagram.begin() + 8, datagram.end() - LegacyPacket::kMarkerLength);
  command.datagram = datagram;

  std::unique_lock<std::mutex> lock(mutex_);
  // Every command is recorded and wakes WaitForCommand, including discovery requests and commands
  // ignored while silent.
  commands_.push_back(command);
  changed_.notify_all();
  if (std::equal(datagram.begin() + 4, datagram.begin() + 8, kDiscoveryHeader)) {
    ++discovery_requests_;
    // A request counts only with its checksum, the sum of its four header bytes.
    std::uint32_t header_sum = 0;
    // The expected checksum is the sum of the four header bytes, taken as a 32-bit value.
    for (auto byte : kDiscoveryHeader) header_sum += byte;
    // Valid only with exactly one 4-byte field equal to that sum. Any request is still counted in
    // discovery_requests_.
    const bool valid = command.fields.size() == 4 && Word(command.fields, 0) == header_sum;
    // Discovery returns before client_ is set, so a discovery sender does not become the client
    // for replies or the stream.
    if (valid && !silent_) AnswerDiscovery(sender);
    return;
  }
  // Every other command makes its sender the client for replies and the stream, even when the
  // simulator is silent and ignores the command.
  std::memcpy(client_, sender, sizeof(sockaddr_in));
  has_client_ = true;
  // Once the chosen class and method arrive, silent_ stays on until SetSilent(false). That command
  // itself is already ignored.
  if (command.packet_class == silent_on_class_ && command.method == silent_on_method_) {
    silent_ = true;
  }
  if (silent_) return;
  dropping_reply_ = false;
  // The first `after` matching commands are handled normally, and the next `count` are skipped.
  // For example, after 1 and count 2: the first is handled, the second and third lose their
  // request or reply, and the fourth is handled.
  if (skip_count_ > 0 && command.packet_class == skip_class_ && command.method == skip_method_) {
    if (skip_after_ > 0) {
      --skip_after_;
    } else {
      --skip_count_;
      // Request loss returns before the switch, so the command changes no state and gets no reply.
      if (skip_loss_ == LegacyLoss::Request) return;
      // Reply loss lets the command take effect. Reply then sends nothing, and the weather case
      // checks this flag itself.
      dropping_reply_ = true;
    }
  }
  disturbing_reply_ = false;
  // Uses the same counting as skipping. A disturbed reply is held back or doubled in Reply.
  if (disturb_count_ > 0 && command.packet_class == disturb_class_ &&
      command.method == disturb_method_) {
    if (disturb_after_ > 0) {
      --disturb_after_;
    } else {
      --disturb_count_;
      disturbing_reply_ = true;
    }
  }

  const auto& f = command.fields;
  // Value replies go through Reply, so dropping, disturbing and the reply mode apply to them.
  auto reply_value = [&](std::uint8_t packet_class, std::uint8_t method, std::uint32_t value) {
    Reply(EncodeValueBody(packet_class, method, value));
  };
  switch (command.packet_class) {
    case LegacyPacket::kClassReply:
      switch (command.method) {
        // All value replies here use reply class 0x99. The method answers which query was asked: 7
        // for the model number, 8 and 9 for the firmware, 10 for both serials.
        case 2: {
          // Model 40 answers an accessory search through the model-number reply.
          const bool accessory = options_.model_number == 40 && accessory_query_pending_;
          // Model 40 answers method 115 only through the next model-number query. That query then
          // returns the accessory code instead of the model number, once.
          accessory_query_pending_ = false;
          reply_value(0x99, 7, accessory ? options_.accessory_code : answers_.model_number);
          break;
        }
        case 3: reply_value(0x99, 8, answers_.fw_major); break;
        case 4: reply_value(0x99, 9, answers_.fw_minor); break;
        case 5: reply_value(0x99, 10, answers_.serial_number); break;
        case 16: reply_value(0x99, 10, options_.accessory_serial); break;
        default: break;
      }
      break;
    case LegacyPacket::kClassSixDTracker:
      switch (command.method) {
        case 115:
          if (options_.model_number == 40) {
            accessory_query_pending_ = true;
          } else {
            reply_value(0x9A, 115, options_.accessory_code);
          }
          break;
        case 135: reply_value(0x9A, 135, answers_.model_number); break;
        case 65:
          if (!dropping_reply_) {
            // Weather goes straight out through SendNow. Only dropping stops it: the reply mode
            // and disturbance do not apply, and a Foreign or Silent reply mode still sends it
            // normally.
            SendNow(Frame(EncodeWeatherBody(weather_, options_.model_number)), false);
            ++replies_made_;
          }
          break;
        case 0x37:
          // Streaming starts only with sub byte 1. The notify wakes StreamProc from its wait.
          if (command.sub_byte == 1) {
            streaming_ = true;
            changed_.notify_all();
          }
          break;
        case 56:
        // Either method stops the stream at the next StreamProc pass.
        case 8: streaming_ = false; break;
        // A move needs driven motors. When moves_need_position is set, it also needs Position
        // mode. Otherwise the command is ignored and the axes keep their target.
        case 24:
          // Idle motors and unpowered ones do not turn the axes.
          if (!DrivenLocked() || (options_.moves_need_position &&
                                  operation_mode_ != lt::TrackerOperationMode::Position)) {
            break;
          }
          // A new move starts from wherever the axes are on their way now.
          AnglesLocked(move_from_az_, move_from_el_);
          // The move starts now from the angles the axes had reached, so a move ordered mid-move
          // continues without a jump.
          move_start_ = Clock::now();
          // Field 0 is the elevation and field 1 the azimuth.
          target_el_ = FloatField(f, 0);
          target_az_ = FloatField(f, 1);
          break;
        case 200:
          // The six-DoF jog turns the sensor; the tracker stays where it is.
          sensor_el_counts_ = SensorCounts(FloatField(f, 2));
          // Fields 2 and 3, in degrees, become counts. sensor_moved_ makes every later sample
          // carry them in the KORA and WKORA blocks until the template or accessory changes.
          sensor_az_counts_ = SensorCounts(FloatField(f, 3));
          sensor_moved_ = true;
          break;
        case 47: init_track_distance_ = FloatField(f, 0); break;
        case 48: power_on_ = true; break;
        case 49:
          // The move is ended first so the axes hold where power was cut.
          StopMoveLocked();
          power_on_ = false;
          break;
        case 116:
          // The sensor finds its encoder indexes after the same time as the tracker.
          sensor_indexed_ = false;
          // sensor_indexed_ is set again only by NextStreamDatagram, so it stays false until a
          // sample is streamed after this time.
          sensor_index_until_ = Clock::now() + options_.index_search_time;
          break;
        case 142: trigger_on_ = true; break;
        case 143: trigger_on_ = false; break;
        // Kept for CameraMode. The relay to the camera reads the command record instead.
        case 184: camera_mode_ = Word(f, 0); break;
        default: break;
      }
      break;
    case LegacyPacket::kClassOperationMode:
      if (command.method == 2) {
        // A mode command ends the move under way where the axes stand: Position holds them there,
        // Track follows the reflector, Idle relaxes the motors.
        StopMoveLocked();
        // Field 0 becomes the mode. mode_streamed_ is cleared so a timed mode changes only after
        // at least one sample has shown it.
        operation_mode_ = static_cast<lt::TrackerOperationMode>(Word(f, 0));
        mode_streamed_ = false;
        if (operation_mode_ == lt::TrackerOperationMode::IndexSearch) {
          mode_until_ = Clock::now() + options_.index_search_time;
        } else if (operation_mode_ == lt::TrackerOperationMode::Search) {
          // Any other mode leaves an earlier timer in place. When that timer expires it changes
          // nothing, because the mode is neither search.
          mode_until_ = Clock::now() + options_.search_time;
        }
      }
      break;
    case LegacyPacket::kClassTrackerCommand:
      if (command.method == 8) {
        // The interferometer count restarts here; a count lost on a beam break is right again.
        ifm_reset_ = true;
        // The stream then reports distances relative to the template distance at this moment, and
        // the error from earlier beam breaks is cleared.
        ifm_zero_ = sample_.tracker.laser_distance;
        ifm_error_ = 0.0f;
      }
      break;
    case LegacyPacket::kClassLed:
      if (command.method == 1) green_led_ = Word(f, 0);
      // The KORA LED keeps only the first field byte.
      if (command.method == 3 && !f.empty()) kora_led_ = f[0];
      break;
    // The scan state is the method byte of whatever scan-class command came last.
    case LegacyPacket::kClassScan: scan_state_ = command.method; break;
    case LegacyPacket::kClassReferenceMap:
      if (command.method == 1) {
        // The reference-map reply carries both stored values after a header with fourth byte 0xFF.
        std::vector<std::uint8_t> body = {LegacyPacket::kClassReferenceMap, 0, 1, 0xFF};
        PutFields(body, answers_.reference_map_first, answers_.reference_map_second);
        Reply(body);
      }
      break;
    default: break;
  }
  // Cleared so the faults chosen for this command do not reach sends made later by other members.
  dropping_reply_ = false;
  disturbing_reply_ = false;
}

void LegacyTrackerSim::AnswerDiscovery(const void* sender) {
  // Header, model number, a spare word and the serial number; then their byte sum as a 32-bit
  // checksum, so the reply is the 20 bytes between the markers.
  std::vector<std::uint8_t> body = {0x9A, 0, kDiscoveryReplyMethod, 0xFF};
  // The body is 16 bytes: the header and three words. Its byte sum is appended as a fourth word,
  // giving 20 bytes.
  PutFields(body, std::uint32_t{options_.model_number}, std::uint32_t{0}, options_.serial_number);
  std::uint32_t sum = 0;
  for (auto byte : body) sum += byte;
  std::vector<std::uint8_t> good = body;
  PutFields(good, sum);
  // Queued due now rather than sent here, so ServiceProc sends it on its next pass. It goes to the
  // request's sender, not to client_.
  Pending pending{Clock::now(), Frame(good), false, {}};
  std::memcpy(pending.destination, sender, sizeof(sockaddr_in));
  // The wrong-checksum copy (sum + 1) is queued first. With only_invalid the good reply is never
  // sent, otherwise it follows 20 ms later.
  if (discovery_fault_count_ > 0) {
    --discovery_fault_count_;
    std::vector<std::uint8_t> bad = body;
    PutFields(bad, sum + 1);
    Pending wrong = pending;
    wrong.datagram = Frame(bad);
    pending_.push_back(wrong);
    if (discovery_only_invalid_) return;
    pending.due += std::chrono::milliseconds(20);
  }
  pending_.push_back(pending);
}

void LegacyTrackerSim::Reply(const std::vector<std::uint8_t>& body) {
  // A dropped reply is neither sent nor counted in replies_made_.
  if (dropping_reply_) return;
  const auto datagram = Frame(body);
  // Disturbance overrides the reply mode. Late counts once and sends after disturb_delay_.
  // Duplicate sends at once and again after the delay, counting two.
  if (disturbing_reply_) {
    // The datagram as it would have left, held back whole: a late reply, or a late copy.
    if (disturb_fault_ == LegacyReplyFault::Duplicate) {
      SendNow(datagram, false);
      ++replies_made_;
    }
    ++replies_made_;
    Pending pending{Clock::now() + disturb_delay_, datagram, false, {}};
    // The destination is copied now, so a later change of client does not redirect the held reply.
    std::memcpy(pending.destination, client_, sizeof(sockaddr_in));
    pending_.push_back(pending);
    return;
  }
  switch (reply_mode_) {
    case LegacyReplyMode::Normal:
      SendNow(datagram, false);
      ++replies_made_;
      break;
    // Silent replies are neither sent nor counted.
    case LegacyReplyMode::Silent: break;
    case LegacyReplyMode::Duplicate:
      SendNow(datagram, false);
      SendNow(datagram, false);
      replies_made_ += 2;
      break;
    case LegacyReplyMode::Foreign: SendNow(datagram, true); break;
    case LegacyReplyMode::Late: {
      // Counted when queued, although ServiceProc sends it only after reply_delay_.
      ++replies_made_;
      Pending pending{Clock::now() + reply_delay_, datagram, false, {}};
      std::memcpy(pending.destination, client_, sizeof(sockaddr_in));
      pending_.push_back(pending);
      break;
    }
  }
}

void LegacyTrackerSim::SendNow(const std::vector<std::uint8_t>& datagram, bool foreign) {
  SendTo(datagram, foreign, client_);
}

void LegacyTrackerSim::SendTo(const std::vector<std::uint8_t>& datagram, bool foreign,
                              const void* destination) {
  const int fd = foreign ? foreign_socket_ : socket_;
  // Loss is drawn again for each outgoing datagram, so replies, stream samples and mirror copies
  // can be lost as well as commands.
  if (fd < 0 || Lost()) return;
  ::sendto(fd, datagram.data(), datagram.size(), 0, static_cast<const sockaddr*>(destination),
           sizeof(sockaddr_in));
}

std::vector<std::uint8_t> LegacyTrackerSim::NextStreamDatagram() {
  // A timed mode ends only after its time has passed and at least one sample has carried it.
  // time_point{} means no timer.
  if (mode_until_ != Clock::time_point{} && mode_streamed_ && Clock::now() >= mode_until_) {
    // An index search ends in Position only with motor power and no failure set, otherwise in
    // Idle. A search ends in Track.
    if (operation_mode_ == lt::TrackerOperationMode::IndexSearch) {
      // Found indexes leave the axes held where they are; without motor power they cannot turn.
      operation_mode_ = power_on_ && !index_search_fails_ ? lt::TrackerOperationMode::Position
                                                          : lt::TrackerOperationMode::Idle;
    } else if (operation_mode_ == lt::TrackerOperationMode::Search) {
      operation_mode_ = lt::TrackerOperationMode::Track;
    }
    mode_until_ = {};
  }
  // The sensor's index search finishes here too, so it completes only while samples are being
  // streamed.
  if (sensor_index_until_ != Clock::time_point{} && Clock::now() >= sensor_index_until_) {
    sensor_indexed_ = true;
    sensor_index_until_ = {};
  }
  std::uint8_t method = stream_method_;
  // An active trigger swaps each layout for its TTL variant: 54 to 111, 57 to 59, 167 to 164, and
  // 60 to 66.
  if (trigger_on_ && method == 54) method = 111;
  if (trigger_on_ && method == 57) method = 59;
  if (trigger_on_ && method == 167) method = 164;
  if (trigger_on_ && method == 60) method = 66;
  lt::RawData sample = sample_;
  // Heartbeat 0 is skipped. A template with heartbeat 0 streams 1, 2 and so on, and a counter that
  // wraps to 0 continues at 1.
  if (next_heartbeat_ == 0) next_heartbeat_ = 1;
  sample.tracker.heartbeat = next_heartbeat_++;
  sample.ttl.heartbeat = sample.tracker.heartbeat;
  // The simulated mode and servo angles replace the template's, so the template sets only the
  // other readings.
  sample.tracker.operation_mode = operation_mode_;
  mode_streamed_ = true;
  AnglesLocked(sample.tracker.az_angle, sample.tracker.el_angle);
  // The TTL block latches the same interferometer count as the tracker block.
  if (ifm_reset_) {
    // Both distances are measured from the template distance at the reset. For example, a reset at
    // 1000 streams 0, and a template later set to 1250 streams 250.
    sample.tracker.laser_distance = sample_.tracker.laser_distance - ifm_zero_;
    sample.ttl.laser_distance = sample_.ttl.laser_distance - ifm_zero_;
  }
  // The error builds up only when a beam break ends, and it lasts until the next interferometer
  // reset.
  sample.tracker.laser_distance += ifm_error_;
  sample.ttl.laser_distance += ifm_error_;
  // While the beam is broken, the distance-valid bit is cleared in each sample.
  if (beam_broken_) sample.tracker.system_status &= static_cast<std::uint8_t>(~0x02u);
  if (tilt_counts_ != 0.0) {
    // level_x follows the cosine of the azimuth from the tilt direction. For example, amplitude
    // 100 and direction 0 give 50 at azimuth 60 and 0 at azimuth 90.
    const double turned =
        (double{sample.tracker.az_angle} - tilt_direction_deg_) * M_PI / 180.0;
    sample.tracker.level_x =
        static_cast<std::int16_t>(std::lround(tilt_counts_ * std::cos(turned)));
  }
  if (sensor_moved_) {
    sample.kora.el_angle = sample.wkora.el_angle = sensor_el_counts_;
    sample.kora.az_angle = sample.wkora.az_angle = sensor_az_counts_;
  }
  // Both sensor blocks carry the same status whichever accessory is fitted.
  sample.kora.status = sample.wkora.status = SensorStatusLocked();
  // The source runs with mutex_ held. Calling a member that locks mutex_ from it would block on
  // the non-recursive mutex.
  if (sample_source_) sample_source_(sample);
  std::vector<std::uint8_t> body =
      EncodeSampleBody(sample, method, options_.model_number, stream_sub_byte_, stream_accessory_);
  std::vector<std::uint8_t> prefix;
  // Only bodies over 16 bytes take a fault, so an empty body from an unknown method does not use
  // up the count.
  if (fault_count_ > 0 && body.size() > 16) {
    --fault_count_;
    switch (fault_) {
      // Flips the lowest bit of the CRC's low byte.
      case LegacyStreamFault::BadChecksum: body[body.size() - 2] ^= 0x01; break;
      // Cuts the 2 CRC bytes and the last 3 field bytes.
      case LegacyStreamFault::TruncatedBody: body.resize(body.size() - 5); break;
      case LegacyStreamFault::MarkerRunInBody:
        // Overwrites body bytes 8 to 11, which lie within the fields, with the end-marker value.
        std::fill(body.begin() + 8, body.begin() + 12, 0x81);
        break;
      case LegacyStreamFault::StrayBytes:
        prefix = {0x01, 0x80, 0x02, 0x80, 0x80, 0x80, 0x03};
        break;
    }
  }
  std::vector<std::uint8_t> datagram = Frame(body);
  // The stray bytes go before the start markers.
  datagram.insert(datagram.begin(), prefix.begin(), prefix.end());
  return datagram;
}

void LegacyTrackerSim::StreamProc() {
  // `next` is the deadline of the next send. It is reset whenever the stream pauses, so resuming
  // does not send a burst.
  auto next = Clock::now();
  while (running_.load()) {
    std::vector<std::uint8_t> datagram;
    double rate = 0;
    std::vector<std::pair<std::string, std::uint16_t>> mirrors;
    unsigned char client[sizeof(sockaddr_in)];
    std::uint32_t heartbeat = 0;
    bool record = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits up to 20 ms, or until notified, while there is no stream, the simulator is silent or
      // no client is known.
      if (!streaming_ || silent_ || !has_client_) {
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        next = Clock::now();
        continue;
      }
      datagram = NextStreamDatagram();
      // NextStreamDatagram post-increments, so this is the heartbeat of the datagram just built.
      heartbeat = next_heartbeat_ - 1;
      // Decided under the lock. A capacity of 0 records nothing.
      record = send_times_.size() < send_times_capacity_;
      ++packets_streamed_;
      // A limit of 0 means none. With 3, three samples go out and then streaming stops, as if a
      // stop command had come.
      if (stream_limit_ > 0 && --stream_limit_ == 0) streaming_ = false;
      rate = stream_rate_hz_;
      // The mirrors and the client address are copied so the sends happen without mutex_.
      mirrors = mirrors_;
      std::memcpy(client, client_, sizeof client);
      // Wakes WaitForPacketsStreamed for the new count.
      changed_.notify_all();
    }
    // Stamped before the send: the receiver on another core may be awake before the call returns.
    const auto sent = Clock::now();
    // Sent to the client copied above, so a client change during the send takes effect with the
    // next sample.
    SendTo(datagram, false, client);
    if (record) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again because RecordSendTimes may have changed the capacity while the send ran.
      if (send_times_.size() < send_times_capacity_) send_times_.emplace_back(heartbeat, sent);
    }
    // Each mirror receives the same datagram. The loss draw is made separately for each send.
    for (const auto& [address, port] : mirrors) {
      sockaddr_in mirror{};
      mirror.sin_family = AF_INET;
      mirror.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &mirror.sin_addr);
      SendTo(datagram, false, &mirror);
    }
    // A rate of 0 or less sends the next sample without pausing.
    if (rate > 0) {
      // Deadlines advance from the previous one, not from now, so the average rate holds. For
      // example, 1000 Hz adds 1,000,000 ns each time.
      next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
      // After a stall the stream resumes at its rate instead of sending a burst to catch up.
      if (next < Clock::now() - std::chrono::milliseconds(100)) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  }
}

void LegacyTrackerSim::SetStreamLayout(std::uint8_t method, std::uint8_t accessory_byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  // These stay in force until SetAccessory chooses the layout for a fitted accessory again.
  stream_method_ = method;
  stream_accessory_ = accessory_byte;
}

void LegacyTrackerSim::SetStreamSubByte(std::uint8_t sub_byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_sub_byte_ = sub_byte;
}

void LegacyTrackerSim::SetStreamRate(double hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_rate_hz_ = hz;
}

void LegacyTrackerSim::SetSampleTemplate(const lt::RawData& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new template takes effect at once. The heartbeat restarts from it, any move ends with the
  // axes at its angles, the sensor jog is forgotten and its mode replaces the simulated one. Mode
  // timers are not cleared.
  sample_ = sample;
  next_heartbeat_ = sample.tracker.heartbeat;
  target_az_ = sample.tracker.az_angle;
  target_el_ = sample.tracker.el_angle;
  move_start_ = {};
  sensor_moved_ = false;
  operation_mode_ = sample.tracker.operation_mode;
}

void LegacyTrackerSim::SetTilt(double amplitude_counts, double direction_deg) {
  std::lock_guard<std::mutex> lock(mutex_);
  tilt_counts_ = amplitude_counts;
  tilt_direction_deg_ = direction_deg;
}

void LegacyTrackerSim::SetBeamBroken(bool broken, float ifm_error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The error is taken when the break starts and added when it ends. For example, 0.5 then 0.25
  // over two breaks leaves 0.75. Repeated calls with broken true keep the first value.
  if (broken && !beam_broken_) pending_ifm_error_ = ifm_error;
  if (!broken && beam_broken_) ifm_error_ += pending_ifm_error_;
  beam_broken_ = broken;
}

bool LegacyTrackerSim::BeamBroken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beam_broken_;
}

float LegacyTrackerSim::LastInitTrackDistance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_track_distance_;
}

void LegacyTrackerSim::SetSampleSource(SampleSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_source_ = std::move(source);
}

void LegacyTrackerSim::SetAccessory(std::uint32_t code, std::uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A different code forces a new sensor index search and drops the jog angles. The same code
  // keeps them and only updates the serial and layout.
  if (code != options_.accessory_code) {
    // Another sensor has not searched its indexes yet.
    sensor_indexed_ = false;
    sensor_index_until_ = {};
    sensor_moved_ = false;
  }
  options_.accessory_code = code;
  options_.accessory_serial = serial;
  ApplyAccessoryLayout();
}

void LegacyTrackerSim::SetAccessoryLayout(LegacyAccessoryLayout layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  accessory_layout_ = layout;
}

void LegacyTrackerSim::ApplyAccessoryLayout() {
  // Called under mutex_, or from the constructor before any thread runs.
  const std::uint8_t kind = AccessoryBlockKind(options_.accessory_code);
  stream_accessory_ = kind != 0 ? kind : 0xFF;
  // No accessory streams plain tracker samples (54) with accessory byte 0xFF.
  if (kind == 0) {
    stream_method_ = 54;
  } else if (accessory_layout_ == LegacyAccessoryLayout::Own &&
             kind == static_cast<std::uint8_t>(lt::AccessoryKind::KORA)) {
    // With the Own layout, KORA streams method 167 and Lumo2 method 60. WKORA always streams
    // method 57, as does any accessory under the other layout.
    stream_method_ = 167;
  } else if (accessory_layout_ == LegacyAccessoryLayout::Own &&
             kind == static_cast<std::uint8_t>(lt::AccessoryKind::Lumo2)) {
    stream_method_ = 60;
  } else {
    stream_method_ = 57;
  }
}

std::uint16_t LegacyTrackerSim::SensorStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SensorStatusLocked();
}

std::uint16_t LegacyTrackerSim::SensorStatusLocked() const {
  // The wireless sensor reports without an index search. Others report 0 until indexed, then 2 in
  // Track and 1 in any other mode.
  const bool wireless = options_.accessory_code == 410;
  if (!wireless && !sensor_indexed_) return 0;
  return operation_mode_ == lt::TrackerOperationMode::Track ? 2 : 1;
}

void LegacyTrackerSim::SetIndexSearchFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  index_search_fails_ = fails;
}

void LegacyTrackerSim::SetWeather(const lt::WeatherStationData& weather) {
  std::lock_guard<std::mutex> lock(mutex_);
  weather_ = weather;
}

void LegacyTrackerSim::SetStreaming(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  streaming_ = on;
  changed_.notify_all();
}

void LegacyTrackerSim::SetStreamLimit(std::uint64_t packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_limit_ = packets;
}

void LegacyTrackerSim::AddStreamMirror(const std::string& address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirrors_.emplace_back(address, port);
}

bool LegacyTrackerSim::IsStreaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streaming_;
}

std::uint64_t LegacyTrackerSim::PacketsStreamed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_streamed_;
}

void LegacyTrackerSim::RecordSendTimes(std::size_t capacity) {
  // Starts a new recording. Earlier entries are dropped, and at most `capacity` sends are kept.
  std::lock_guard<std::mutex> lock(mutex_);
  send_times_.clear();
  send_times_.reserve(capacity);
  send_times_capacity_ = capacity;
}

std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>>
LegacyTrackerSim::SendTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_times_;
}

bool LegacyTrackerSim::WaitForPacketsStreamed(std::uint64_t packets,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false when the count has not reached `packets` within the timeout.
  return changed_.wait_for(lock, timeout, [&] { return packets_streamed_ >= packets; });
}

void LegacyTrackerSim::InjectStreamFault(LegacyStreamFault fault, int count) {
  // The fault applies to the next `count` streamed bodies over 16 bytes, replacing any earlier
  // fault setting.
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  fault_count_ = count;
}

void LegacyTrackerSim::SetReplyMode(LegacyReplyMode mode, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_mode_ = mode;
  reply_delay_ = delay;
}

void LegacyTrackerSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void LegacyTrackerSim::SkipCommands(std::uint8_t packet_class, std::uint8_t method, int count,
                                    LegacyLoss loss, int after) {
  // Replaces any earlier skip setting, including its remaining count.
  std::lock_guard<std::mutex> lock(mutex_);
  skip_class_ = packet_class;
  skip_method_ = method;
  skip_count_ = count;
  skip_loss_ = loss;
  skip_after_ = after;
}

void LegacyTrackerSim::DisturbReplies(std::uint8_t packet_class, std::uint8_t method,
                                      LegacyReplyFault fault, std::chrono::milliseconds delay,
                                      int count, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  disturb_class_ = packet_class;
  disturb_method_ = method;
  disturb_fault_ = fault;
  disturb_delay_ = delay;
  disturb_count_ = count;
  disturb_after_ = after;
}

std::uint64_t LegacyTrackerSim::RepliesMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_made_;
}

std::size_t LegacyTrackerSim::RepliesPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes replies ServiceProc has taken out and is still sending.
  return pending_.size() + sending_;
}

LegacySimAnswers LegacyTrackerSim::Answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

void LegacyTrackerSim::SetAnswers(const LegacySimAnswers& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ = answers;
}

void LegacyTrackerSim::SetRandomLoss(double fraction, std::uint32_t seed) {
  // The same generator serves incoming and outgoing draws. The seed repeats a run only when
  // traffic comes in the same order.
  std::lock_guard<std::mutex> lock(loss_mutex_);
  loss_fraction_ = fraction;
  loss_random_.seed(seed);
}

std::uint64_t LegacyTrackerSim::DatagramsLost() const {
  std::lock_guard<std::mutex> lock(loss_mutex_);
  return datagrams_lost_;
}

std::size_t LegacyTrackerSim::CommandsLost(std::uint8_t packet_class, std::uint8_t method) const {
  // Counts only incoming commands lost, by class and method.
  std::lock_guard<std::mutex> lock(loss_mutex_);
  return static_cast<std::size_t>(
      std::count(commands_lost_.begin(), commands_lost_.end(), std::make_pair(packet_class, method)));
}

bool LegacyTrackerSim::Lost() {
  std::lock_guard<std::mutex> lock(loss_mutex_);
  if (loss_fraction_ <= 0.0) return false;
  // The draw is in [0, 1), so a fraction of 1 loses every datagram and 0.25 loses about a quarter.
  if (std::uniform_real_distribution<double>(0.0, 1.0)(loss_random_) >= loss_fraction_) {
    return false;
  }
  ++datagrams_lost_;
  return true;
}

// Each axis moves linearly toward its target at the servo rate, both at the same rate. For
// example, at 10 deg/s from azimuth 0 to 30, it reads 15 after 1.5 s and 30 from 3 s on.
void LegacyTrackerSim::AnglesLocked(float& az, float& el) const {
  const double rate = options_.servo_rate_deg_s;
  // With no servo rate or no move under way, the axes read their targets directly.
  if (rate <= 0.0 || move_start_ == Clock::time_point{}) {
    az = target_az_;
    el = target_el_;
    return;
  }
  const double travelled =
      rate * std::chrono::duration<double>(Clock::now() - move_start_).count();
  const auto step = [travelled](float from, float to) {
    const double left = double{to} - double{from};
    return static_cast<float>(double{from} + std::clamp(left, -travelled, travelled));
  };
  az = step(move_from_az_, target_az_);
  el = step(move_from_el_, target_el_);
}

// Makes the current angle the target and ends the move, so the axes hold where they are.
void LegacyTrackerSim::StopMoveLocked() {
  float az = 0.0f;
  float el = 0.0f;
  AnglesLocked(az, el);
  target_az_ = az;
  target_el_ = el;
  move_start_ = {};
}

bool LegacyTrackerSim::DrivenLocked() const {
  // Motors turn the axes only when powered and not Idle.
  return power_on_ && operation_mode_ != lt::TrackerOperationMode::Idle;
}

void LegacyTrackerSim::SetSilentOnCommand(std::uint8_t packet_class, std::uint8_t method) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_on_class_ = packet_class;
  silent_on_method_ = method;
}

void LegacyTrackerSim::SetDiscoveryFault(int count, bool only_invalid) {
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_fault_count_ = count;
  discovery_only_invalid_ = only_invalid;
}

bool LegacyTrackerSim::SendBody(const std::vector<std::uint8_t>& body) {
  // The body is framed as given. Any checksum must already be in it.
  return SendDatagram(Frame(body));
}

bool LegacyTrackerSim::SendDatagram(const std::vector<std::uint8_t>& datagram) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False until a command has set a client.
  if (!has_client_) return false;
  SendNow(datagram, false);
  return true;
}

bool LegacyTrackerSim::SendDatagramFromForeignAddress(const std::vector<std::uint8_t>& datagram) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also false when the foreign socket could not be opened in Start.
  if (!has_client_ || foreign_socket_ < 0) return false;
  SendNow(datagram, true);
  return true;
}

std::vector<LegacySimCommand> LegacyTrackerSim::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::size_t LegacyTrackerSim::CountCommands(std::uint8_t packet_class, std::uint8_t method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      commands_.begin(), commands_.end(),
      [&](const auto& c) { return c.packet_class == packet_class && c.method == method; }));
}

// already_seen is a zero-based index among the matching commands. For example, 2 returns the
// third, and a timeout of 0 checks once. The copy is made while the lock still holds, so `found`
// stays valid.
bool LegacyTrackerSim::WaitForCommand(std::uint8_t packet_class, std::uint8_t method,
                                      std::chrono::milliseconds timeout, LegacySimCommand* command,
                                      std::size_t already_seen) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const LegacySimCommand* found = nullptr;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& c : commands_) {
      if (c.packet_class == packet_class && c.method == method && seen++ == already_seen) {
        found = &c;
        return true;
      }
    }
    return false;
  });
  if (ok && command != nullptr) *command = *found;
  return ok;
}

void LegacyTrackerSim::ClearCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A clear restarts the record. WaitForCommand indexes then count only commands received after
  // it.
  commands_.clear();
}

std::uint32_t LegacyTrackerSim::DiscoveryRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovery_requests_;
}

std::uint16_t LegacyTrackerSim::ClientPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 while no command has set a client.
  if (!has_client_) return 0;
  sockaddr_in client{};
  std::memcpy(&client, client_, sizeof client);
  return ntohs(client.sin_port);
}

bool LegacyTrackerSim::HasClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_client_;
}

lt::TrackerOperationMode LegacyTrackerSim::OperationMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operation_mode_;
}

void LegacyTrackerSim::AxisAngles(float& az, float& el) const {
  std::lock_guard<std::mutex> lock(mutex_);
  AnglesLocked(az, el);
}

bool LegacyTrackerSim::PowerOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return power_on_;
}

std::uint32_t LegacyTrackerSim::GreenLedState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return green_led_;
}

std::uint8_t LegacyTrackerSim::KoraLedByte() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kora_led_;
}

std::uint32_t LegacyTrackerSim::CameraMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera_mode_;
}

bool LegacyTrackerSim::TriggerOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trigger_on_;
}

int LegacyTrackerSim::ScanState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scan_state_;
}

}  // namespace tovik::tools

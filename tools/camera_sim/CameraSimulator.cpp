// Simulated firmware camera: discovery responder, command server and video stream on loopback.
#include "camera_sim/CameraSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "sim_support/RequestLog.h"
#include "sim_support/SimSockets.h"
#include "sim_support/StreamClient.h"

namespace tovik::sim {

namespace tcc = TrackerCameraCommunication;

namespace {

// This is the poll timeout of the discovery loop and the upper limit of each video wait. Both
// loops therefore see running_ cleared within about 50 ms.
constexpr auto kPollStep = std::chrono::milliseconds(50);

// A JPEG whose frame header claims another size: the first start-of-frame marker's height and
// width fields are rewritten.
std::vector<std::uint8_t> WithClaimedSize(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height) {
  // The search starts after the two start-of-image bytes. In a start-of-frame segment, the marker
  // and length take 4 bytes and the precision takes 1, so the height is at offsets 5–6 and the
  // width at 7–8. The bound i + 8 < size keeps these offsets in range. If no such marker is found,
  // the bytes come back unchanged.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      break;
    }
  }
  return jpeg;
}

bool IsLoopbackSender(const sockaddr_in& sender) {
  const std::uint32_t address = ntohl(sender.sin_addr.s_addr);
  // Accepts the unspecified address 0 and any 127.x.x.x source.
  return address == 0 || (address >> 24) == 127;
}

}  // namespace

CameraSimulator::CameraSimulator(CameraSimulatorOptions options)
    : options_(std::move(options)), frame_rate_hz_(options_.frame_rate_hz) {}

CameraSimulator::~CameraSimulator() { Stop(); }

bool CameraSimulator::Start() {
  // A second Start while running does nothing and reports success.
  if (running_.load()) return true;
  int command_listener = OpenListener(options_.address, options_.command_port);
  video_listener_ = OpenListener(options_.address, options_.video_port);
  if (options_.discovery) discovery_socket_ = OpenDatagramSocket(options_.discovery_port);
  if (command_listener < 0 || video_listener_ < 0 ||
      (options_.discovery && discovery_socket_ < 0)) {
    // On any failure every descriptor that did open is closed and reset to −1. Stop and a later
    // Start therefore see no half-opened state.
    for (int* fd : {&command_listener, &video_listener_, &discovery_socket_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return false;
  }
  running_.store(true);
  commands_.Start(command_listener, [this](const std::uint8_t* bytes, std::size_t size) {
    tcc::Commands request;
    // Frames that fail to parse are dropped without being recorded or answered.
    if (request.ParseFromArray(bytes, static_cast<int>(size))) HandleRequest(request);
  });
  video_thread_ = std::thread(&CameraSimulator::VideoProc, this);
  if (discovery_socket_ >= 0)
    discovery_thread_ = std::thread(&CameraSimulator::DiscoveryProc, this);
  return true;
}

void CameraSimulator::Stop() {
  // running_ is cleared first so the threads leave their loops. The listener and discovery sockets
  // are closed only after the joins, so no thread still uses them. After a failed Start the
  // descriptors are −1 and no thread is joinable, so this does nothing harmful.
  running_.store(false);
  commands_.Stop();
  for (std::thread* t : {&discovery_thread_, &video_thread_}) {
    if (t->joinable()) t->join();
  }
  for (int* fd : {&video_listener_, &discovery_socket_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CameraSimulator::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
}

void CameraSimulator::SetDisplayResolution(float width, float height) {
  std::lock_guard<std::mutex> lock(mutex_);
  display_resolution_ = std::make_pair(width, height);
}

void CameraSimulator::SetScript(const std::vector<ScriptedSmr>& smrs) {
  std::function<void(const ScriptedSmr&)> changed;
  std::optional<ScriptedSmr> first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = smrs;
    smr_index_ = 0;
    // New spots are drawn lazily: the next frame or CurrentPicture call re-renders the picture.
    picture_stale_ = true;
    // The callback and the first reflector are copied under the lock, and the callback is called
    // after the lock is released. A callback may then call methods such as CurrentSmr, which take
    // mutex_, without waiting on this thread.
    changed = smr_changed_;
    if (!script_.empty()) first = script_.front();
  }
  if (changed && first) changed(*first);
}

std::optional<ScriptedSmr> CameraSimulator::CurrentSmr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index equals the script size once NextSMR has gone past the last reflector, and then no
  // reflector is current.
  if (smr_index_ >= script_.size()) return std::nullopt;
  return script_[smr_index_];
}

std::size_t CameraSimulator::CurrentSmrIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return smr_index_;
}

void CameraSimulator::OnSmrChanged(std::function<void(const ScriptedSmr&)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  smr_changed_ = std::move(callback);
}

void CameraSimulator::SetBehaviour(tcc::MethodId method, const CameraMethodBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_[method] = behaviour;
}

void CameraSimulator::ClearBehaviours() {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_.clear();
  // Silence is reset together with the per-method behaviours.
  silent_ = false;
}

void CameraSimulator::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void CameraSimulator::InjectVideoFault(VideoFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  video_faults_.push_back(fault);
}

void CameraSimulator::PauseVideo(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  video_paused_ = paused;
}

void CameraSimulator::Freeze(bool frozen) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frozen_ = frozen;
  }
  // Freezing holds command replies here. The video thread also stops sending, because it reads
  // frozen_.
  commands_.SetHeld(frozen);
}

void CameraSimulator::SetFrameRate(double hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_rate_hz_ = hz;
}

std::vector<tcc::Commands> CameraSimulator::Requests() const { return requests_.All(); }

std::vector<tcc::Commands> CameraSimulator::RequestsFor(tcc::MethodId method) const {
  return requests_.For(method);
}

void CameraSimulator::ClearRequests() { requests_.Clear(); }

bool CameraSimulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return requests_.WaitFor(count, timeout);
}

tcc::SeekcamOpMode CameraSimulator::OpMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return op_mode_;
}

bool CameraSimulator::WaitForVideoClient(bool present, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Polls every 2 ms, since the video client flag is only an atomic value.
  while (video_client_up_.load() != present) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool CameraSimulator::WaitForCommandClient(bool present, std::chrono::milliseconds timeout) const {
  return commands_.WaitForClient(present, timeout);
}

std::chrono::steady_clock::time_point CameraSimulator::LastFrameWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_frame_written_;
}

std::vector<std::uint8_t> CameraSimulator::CurrentPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (picture_stale_) RenderPictureLocked();
  return picture_;
}

// Callers hold mutex_. cv::randu fills values in [0, noise_amplitude), and Mat addition saturates,
// so the noise only brightens pixels.
void CameraSimulator::RenderPictureLocked() {
  // Background blue 200, green 60, red 20 (OpenCV's order is blue, green, red); spots white.
  cv::Mat frame(options_.frame_height, options_.frame_width, CV_8UC3, cv::Scalar(200, 60, 20));
  if (options_.noise_amplitude > 0) {
    cv::Mat noise(frame.size(), CV_8UC3);
    cv::randu(noise, 0, options_.noise_amplitude);
    frame += noise;
  }
  const int radius = std::max(kMinSpotRadius, options_.frame_width / kSpotWidthDivisor);
  for (const ScriptedSmr& smr : script_) {
    // u and v are fractions of the frame size and are truncated to whole pixels. For example, u =
    // 0.5 on a 1280-wide frame gives x = 640.
    cv::circle(frame,
               cv::Point(static_cast<int>(smr.u * static_cast<float>(options_.frame_width)),
                         static_cast<int>(smr.v * static_cast<float>(options_.frame_height))),
               radius, cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
  }
  if (options_.png) {
    cv::imencode(".png", frame, picture_);
  } else {
    cv::imencode(".jpg", frame, picture_, {cv::IMWRITE_JPEG_QUALITY, options_.jpeg_quality});
  }
  picture_stale_ = false;
}

std::vector<std::uint8_t> CameraSimulator::BuildFrame(std::optional<VideoFault> fault) {
  tcc::VideoData video;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (picture_stale_) RenderPictureLocked();
    if (fault == VideoFault::kHugeDimensions) {
      // The picture data stays valid, but its header claims 65500 × 65500 pixels.
      const auto huge = WithClaimedSize(picture_, 65500, 65500);
      video.set_image(huge.data(), huge.size());
    } else {
      video.set_image(picture_.data(), picture_.size());
    }
    for (const ScriptedSmr& smr : script_) {
      video.mutable_smr()->add_x(smr.u);
      video.mutable_smr()->add_y(smr.v);
    }
    // This gives one more x than y, so the two reflector lists differ in length.
    if (fault == VideoFault::kMismatchedLists) video.mutable_smr()->add_x(0.5f);
    video.set_opmode(op_mode_);
  }
  return FrameOf(video);
}

void CameraSimulator::DiscoveryProc() {
  std::uint8_t buffer[1500];
  while (running_.load()) {
    pollfd fd{discovery_socket_, POLLIN, 0};
    // A timeout or an error simply loops again, which rechecks running_.
    if (::poll(&fd, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    sockaddr_in sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t n = ::recvfrom(discovery_socket_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // MSG_DONTWAIT is used because poll has already reported data. Senders that are not on
    // loopback are ignored.
    if (n <= 0 || !IsLoopbackSender(sender)) continue;
    tcc::Commands request;
    if (!ParseFrame(request, buffer, static_cast<std::size_t>(n)) ||
        request.method() != tcc::BroadcastCamera) {
      continue;
    }
    // Each valid discovery request is counted, even one that then goes unanswered because of
    // silence.
    discovery_requests_.fetch_add(1);
    CameraMethodBehaviour behaviour;
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      silent = silent_;
      if (auto it = behaviours_.find(tcc::BroadcastCamera); it != behaviours_.end()) {
        behaviour = it->second;
        // A behaviour marked once is removed on first use, so only one discovery reply is affected
        // by it.
        if (behaviour.once) behaviours_.erase(it);
      }
    }
    if (silent || behaviour.silent) continue;
    tcc::Acknowledgement ack;
    ack.set_method(behaviour.reply_method ? static_cast<tcc::MethodId>(*behaviour.reply_method)
                                          : tcc::BroadcastCamera);
    ack.set_success(!behaviour.refuse);
    const auto reply = FrameOf(ack);
    // A broadcast on loopback may carry the source 0.0.0.0; the requester is on this host.
    if (sender.sin_addr.s_addr == 0) sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(discovery_socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender),
             sizeof(sender));
  }
}

void CameraSimulator::HandleRequest(const tcc::Commands& request) {
  std::function<void(const ScriptedSmr&)> changed;
  std::optional<ScriptedSmr> now_current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every parsed request is recorded before silence is checked, so tests can see requests that
    // got no answer.
    requests_.Record(request);

    CameraMethodBehaviour behaviour;
    if (auto it = behaviours_.find(request.method()); it != behaviours_.end()) {
      behaviour = it->second;
      if (behaviour.once) behaviours_.erase(it);
    }
    if (silent_ || behaviour.silent) return;

    tcc::Acknowledgement ack;
    ack.set_method(request.method());
    // A refused request gets success = false, and the per-method effects below are also skipped,
    // since each one checks success first.
    bool success = !behaviour.refuse;
    switch (request.method()) {
      case tcc::StartVideo:
        if (success) streaming_requested_.store(true);
        break;
      case tcc::StopVideo:
        if (success) streaming_requested_.store(false);
        break;
      case tcc::GetDisplayResolution:
        if (display_resolution_) {
          ack.add_parameters(display_resolution_->first);
          ack.add_parameters(display_resolution_->second);
        } else {
          ack.add_parameters(static_cast<float>(options_.frame_width));
          ack.add_parameters(static_cast<float>(options_.frame_height));
        }
        break;
      case tcc::SetOpMode:
        if (success) {
          // The mode is stored whenever the request succeeds. Only entry into multi-SMR mode after
          // the walk has moved on resets the index and announces the first reflector.
          op_mode_ = request.opmode();
          // Each entry into multi-SMR mode is a new run, from the first reflector; a walk that
          // has not moved on leaves the tracker where it is.
          if (op_mode_ == tcc::MultiSMR && !script_.empty() && smr_index_ != 0) {
            smr_index_ = 0;
            changed = smr_changed_;
            now_current = script_.front();
          }
        }
        break;
      case tcc::NextSMR:
        if (success) {
          // With three reflectors the index goes 0 → 1 → 2. A third NextSMR sets it to 3 and
          // fails, and CurrentSmr then returns nothing.
          if (smr_index_ + 1 < script_.size()) {
            ++smr_index_;
            changed = smr_changed_;
            now_current = script_[smr_index_];
          } else {
            // Past the last reflector: none is current any more.
            smr_index_ = script_.size();
            success = false;
          }
        }
        break;
      // A click needs exactly two parameters to succeed.
      case tcc::UserClick: success = success && request.parameters_size() == 2; break;
      case tcc::GetVersionNumber: ack.set_parameter_string(version_); break;
      // Methods without a case here are always answered with success = false.
      default: success = false; break;
    }
    ack.set_success(success);
    if (behaviour.floats) {
      // Scripted floats replace any parameters set above, including the display resolution.
      ack.clear_parameters();
      for (float value : *behaviour.floats) ack.add_parameters(value);
    }
    if (behaviour.text) ack.set_parameter_string(*behaviour.text);
    if (behaviour.reply_method) ack.set_method(static_cast<tcc::MethodId>(*behaviour.reply_method));
    CommandServer::Reply reply;
    // The reply is held until its due time, so behaviour.delay postpones only the acknowledgement,
    // not the state change made above.
    reply.due = Clock::now() + behaviour.delay;
    reply.bytes = FrameOf(ack);
    commands_.Schedule(std::move(reply));
  }
  // The target moves before the acknowledgement goes out, as the camera steers the tracker first.
  if (changed && now_current) changed(*now_current);
}

void CameraSimulator::VideoProc() {
  // Serves one video client at a time. The loop waits for connect or disconnect events and,
  // between them, sends frames at the scheduled times.
  StreamClient client(video_listener_);
  bool stalled = false;  // after a fault that leaves the stream unreadable: nothing more is sent
  auto next_due = Clock::now();
  const auto drop_client = [&] {
    client.Drop();
    stalled = false;
    video_client_up_.store(false);
  };
  while (running_.load()) {
    double rate = 0.0;
    bool paused = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = frame_rate_hz_;
      paused = video_paused_ || frozen_;
    }
    // Frames are sent only to a connected client that has started video, while video is neither
    // paused nor frozen and no stalling fault is active.
    const bool sending = client.Present() && !paused && !stalled && streaming_requested_.load();
    std::chrono::microseconds wait{0};
    // When idle, the loop checks every 10 ms. When sending with a positive rate, it waits until
    // the next due time, at most 50 ms. A rate of 0 or less gives no wait, so frames go out as
    // fast as writes allow.
    if (!sending) {
      wait = std::chrono::milliseconds(10);
    } else if (rate > 0.0) {
      const auto now = Clock::now();
      if (next_due > now) {
        wait = std::min<std::chrono::microseconds>(
            kPollStep, std::chrono::ceil<std::chrono::microseconds>(next_due - now));
      }
    }
    const StreamClient::Event event = client.Wait(wait);
    if (event == StreamClient::Event::kConnected) {
      stalled = false;
      // A new client gets its first frame without delay.
      next_due = Clock::now();
      video_client_up_.store(true);
      video_connections_.fetch_add(1);
      continue;
    }
    if (event == StreamClient::Event::kGone) {
      drop_client();
      continue;
    }
    if (!sending) continue;
    if (rate > 0.0 && Clock::now() < next_due) continue;

    std::optional<VideoFault> fault;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Faults are used in the order injected, one per frame.
      if (!video_faults_.empty()) {
        fault = video_faults_.front();
        video_faults_.pop_front();
      }
    }
    std::vector<std::uint8_t> bytes;
    bool counts = true;
    if (fault == VideoFault::kClose) {
      drop_client();
      continue;
    } else if (fault == VideoFault::kOversizedLength) {
      // Sends only a huge length prefix with no body. After that the stream is unreadable, so
      // nothing more is sent until the client reconnects.
      AppendLengthPrefix(bytes, 0x7FFFFFFFu);
      stalled = true;
      counts = false;
    } else if (fault == VideoFault::kHalfFrameStall) {
      bytes = BuildFrame(std::nullopt);
      // Sends half of a real frame and then stalls the stream in the same way.
      bytes.resize(bytes.size() / 2);
      stalled = true;
      counts = false;
    } else if (fault == VideoFault::kGarbage) {
      // Sends these fixed bytes instead of a frame. They are not counted, and the stream goes on.
      bytes = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
      counts = false;
    } else if (fault == VideoFault::kZeroLength) {
      // An empty frame comes first, followed by a normal frame, which is counted.
      AppendLengthPrefix(bytes, 0);
      const auto frame = BuildFrame(std::nullopt);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    } else {
      // No fault, or the faults that only change the frame's contents, go through BuildFrame.
      bytes = BuildFrame(fault);
    }
    // Counted before the write: the device may decode and deliver the frame before this thread
    // runs again, and a test comparing counts must never see more frames than were sent.
    if (counts) frames_sent_.fetch_add(1);
    if (!WriteAll(client.Fd(), bytes.data(), bytes.size(), running_)) {
      // The count taken before the write is undone, because the frame never reached the client.
      if (counts) frames_sent_.fetch_sub(1);
      drop_client();
      continue;
    }
    if (counts) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_frame_written_ = Clock::now();
    }
    if (rate > 0.0) {
      // At 25 Hz each send moves the due time on by 40 ms. When sending falls more than 100 ms
      // behind, the schedule restarts from now instead of sending a burst of catch-up frames.
      next_due +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      if (Clock::now() - next_due > std::chrono::milliseconds(100)) next_due = Clock::now();
    }
  }
  // On shutdown the client is dropped and the connected flag cleared.
  drop_client();
}

}  // namespace tovik::sim

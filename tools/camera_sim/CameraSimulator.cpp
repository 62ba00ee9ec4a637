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

#include "sim_support/SimSockets.h"

namespace tovik::sim {

namespace tcc = TrackerCameraCommunication;

namespace {

constexpr std::size_t kMaxRecordedRequests = 4096;
constexpr auto kPollStep = std::chrono::milliseconds(50);

// A JPEG whose frame header claims another size: the first start-of-frame marker's height and
// width fields are rewritten.
std::vector<std::uint8_t> WithClaimedSize(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height) {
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
  return address == 0 || (address >> 24) == 127;
}

}  // namespace

CameraSimulator::CameraSimulator(CameraSimulatorOptions options)
    : options_(std::move(options)), frame_rate_hz_(options_.frame_rate_hz) {}

CameraSimulator::~CameraSimulator() { Stop(); }

bool CameraSimulator::Start() {
  if (running_.load()) return true;
  command_listener_ = OpenListener(options_.address, options_.command_port);
  video_listener_ = OpenListener(options_.address, options_.video_port);
  if (options_.discovery) discovery_socket_ = OpenDatagramSocket(options_.discovery_port);
  if (command_listener_ < 0 || video_listener_ < 0 ||
      (options_.discovery && discovery_socket_ < 0)) {
    for (int* fd : {&command_listener_, &video_listener_, &discovery_socket_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return false;
  }
  running_.store(true);
  command_thread_ = std::thread(&CameraSimulator::CommandProc, this);
  video_thread_ = std::thread(&CameraSimulator::VideoProc, this);
  if (discovery_socket_ >= 0)
    discovery_thread_ = std::thread(&CameraSimulator::DiscoveryProc, this);
  return true;
}

void CameraSimulator::Stop() {
  running_.store(false);
  for (std::thread* t : {&discovery_thread_, &command_thread_, &video_thread_}) {
    if (t->joinable()) t->join();
  }
  for (int* fd : {&command_listener_, &video_listener_, &discovery_socket_}) {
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
  display_width_ = width;
  display_height_ = height;
}

void CameraSimulator::SetScript(const std::vector<ScriptedSmr>& smrs) {
  std::function<void(const ScriptedSmr&)> changed;
  std::optional<ScriptedSmr> first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = smrs;
    smr_index_ = 0;
    picture_stale_ = true;
    changed = smr_changed_;
    if (!script_.empty()) first = script_.front();
  }
  if (changed && first) changed(*first);
}

std::optional<ScriptedSmr> CameraSimulator::CurrentSmr() const {
  std::lock_guard<std::mutex> lock(mutex_);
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

void CameraSimulator::SetFrameRate(double hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_rate_hz_ = hz;
}

std::vector<tcc::Commands> CameraSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

std::vector<tcc::Commands> CameraSimulator::RequestsFor(tcc::MethodId method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<tcc::Commands> out;
  for (const auto& r : requests_) {
    if (r.method() == method) out.push_back(r);
  }
  return out;
}

void CameraSimulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool CameraSimulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return requests_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

tcc::SeekcamOpMode CameraSimulator::OpMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return op_mode_;
}

bool CameraSimulator::WaitForVideoClient(bool present, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (video_client_up_.load() != present) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool CameraSimulator::WaitForCommandClient(bool present, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while ((command_client_.load() >= 0) != present) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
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

void CameraSimulator::RenderPictureLocked() {
  // Background blue 200, green 60, red 20 (OpenCV's order is blue, green, red); spots white.
  cv::Mat frame(options_.frame_height, options_.frame_width, CV_8UC3, cv::Scalar(200, 60, 20));
  if (options_.noise_amplitude > 0) {
    cv::Mat noise(frame.size(), CV_8UC3);
    cv::randu(noise, 0, options_.noise_amplitude);
    frame += noise;
  }
  const int radius = std::max(4, options_.frame_width / 80);
  for (const ScriptedSmr& smr : script_) {
    cv::circle(frame,
               cv::Point(static_cast<int>(smr.u * static_cast<float>(options_.frame_width)),
                         static_cast<int>(smr.v * static_cast<float>(options_.frame_height))),
               radius, cv::Scalar(255, 255, 255), cv::FILLED);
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
      const auto huge = WithClaimedSize(picture_, 65500, 65500);
      video.set_image(huge.data(), huge.size());
    } else {
      video.set_image(picture_.data(), picture_.size());
    }
    for (const ScriptedSmr& smr : script_) {
      video.mutable_smr()->add_x(smr.u);
      video.mutable_smr()->add_y(smr.v);
    }
    if (fault == VideoFault::kMismatchedLists) video.mutable_smr()->add_x(0.5f);
    video.set_opmode(op_mode_);
  }
  return FrameOf(video);
}

void CameraSimulator::DiscoveryProc() {
  std::uint8_t buffer[1500];
  while (running_.load()) {
    pollfd fd{discovery_socket_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    sockaddr_in sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t n = ::recvfrom(discovery_socket_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (n <= 0 || !IsLoopbackSender(sender)) continue;
    tcc::Commands request;
    if (!ParseFrame(request, buffer, static_cast<std::size_t>(n)) ||
        request.method() != tcc::BroadcastCamera) {
      continue;
    }
    discovery_requests_.fetch_add(1);
    CameraMethodBehaviour behaviour;
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      silent = silent_;
      if (auto it = behaviours_.find(tcc::BroadcastCamera); it != behaviours_.end()) {
        behaviour = it->second;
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

bool CameraSimulator::WriteCommand(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(command_write_mutex_);
  const int fd = command_client_.load();
  if (fd < 0) return false;
  return WriteAll(fd, data, size, running_);
}

void CameraSimulator::CloseCommandClient() {
  std::lock_guard<std::mutex> lock(command_write_mutex_);
  const int fd = command_client_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void CameraSimulator::CommandProc() {
  FrameReader reader(kSimMaxCommandFrameLength);
  while (running_.load()) {
    auto wait = kPollStep;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!outgoing_.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
            outgoing_.front().due - Clock::now());
        wait = std::clamp(until, std::chrono::milliseconds(0), kPollStep);
      }
    }
    pollfd fds[2] = {{command_listener_, POLLIN, 0}, {command_client_.load(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    ::poll(fds, count, static_cast<int>(wait.count()));

    if (fds[0].revents & POLLIN) {
      const int fd = AcceptClient(command_listener_);
      if (fd >= 0) {
        CloseCommandClient();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          outgoing_.clear();
        }
        reader.Reset();
        command_client_.store(fd);
        command_connections_.fetch_add(1);
        fds[1].revents = 0;
      }
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const bool open =
          reader.ReadFrom(fds[1].fd, [this](const std::uint8_t* bytes, std::size_t size) {
            tcc::Commands request;
            if (request.ParseFromArray(bytes, static_cast<int>(size))) HandleRequest(request);
          });
      if (!open) CloseCommandClient();
    }

    for (;;) {
      Outgoing item;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outgoing_.empty() || outgoing_.front().due > Clock::now()) break;
        item = std::move(outgoing_.front());
        outgoing_.erase(outgoing_.begin());
      }
      WriteCommand(item.bytes.data(), item.bytes.size());
    }
  }
  CloseCommandClient();
}

void CameraSimulator::HandleRequest(const tcc::Commands& request) {
  std::function<void(const ScriptedSmr&)> changed;
  std::optional<ScriptedSmr> now_current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (requests_.size() > kMaxRecordedRequests) requests_.pop_front();
    requests_cv_.notify_all();

    CameraMethodBehaviour behaviour;
    if (auto it = behaviours_.find(request.method()); it != behaviours_.end()) {
      behaviour = it->second;
      if (behaviour.once) behaviours_.erase(it);
    }
    if (silent_ || behaviour.silent) return;

    tcc::Acknowledgement ack;
    ack.set_method(request.method());
    bool success = !behaviour.refuse;
    switch (request.method()) {
      case tcc::StartVideo:
        if (success) streaming_requested_.store(true);
        break;
      case tcc::StopVideo:
        if (success) streaming_requested_.store(false);
        break;
      case tcc::GetDisplayResolution:
        ack.add_parameters(display_width_);
        ack.add_parameters(display_height_);
        break;
      case tcc::SetOpMode:
        if (success) op_mode_ = request.opmode();
        break;
      case tcc::NextSMR:
        if (success) {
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
      case tcc::UserClick: success = success && request.parameters_size() == 2; break;
      case tcc::GetVersionNumber: ack.set_parameter_string(version_); break;
      default: success = false; break;
    }
    ack.set_success(success);
    if (behaviour.floats) {
      ack.clear_parameters();
      for (float value : *behaviour.floats) ack.add_parameters(value);
    }
    if (behaviour.text) ack.set_parameter_string(*behaviour.text);
    if (behaviour.reply_method) ack.set_method(static_cast<tcc::MethodId>(*behaviour.reply_method));
    Outgoing item;
    item.due = Clock::now() + behaviour.delay;
    item.bytes = FrameOf(ack);
    auto pos =
        std::upper_bound(outgoing_.begin(), outgoing_.end(), item.due,
                         [](Clock::time_point due, const Outgoing& o) { return due < o.due; });
    outgoing_.insert(pos, std::move(item));
  }
  // The target moves before the acknowledgement goes out, as the camera steers the tracker first.
  if (changed && now_current) changed(*now_current);
}

void CameraSimulator::VideoProc() {
  int client = -1;
  bool stalled = false;  // after a fault that leaves the stream unreadable: nothing more is sent
  auto next_due = Clock::now();
  const auto drop_client = [&] {
    if (client >= 0) {
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
    client = -1;
    stalled = false;
    video_client_up_.store(false);
  };
  while (running_.load()) {
    double rate = 0.0;
    bool paused = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = frame_rate_hz_;
      paused = video_paused_;
    }
    const bool sending = client >= 0 && !paused && !stalled && streaming_requested_.load();
    auto wait = std::chrono::milliseconds(0);
    if (!sending) {
      wait = std::chrono::milliseconds(10);
    } else if (rate > 0.0) {
      const auto now = Clock::now();
      if (next_due > now) {
        wait = std::min(kPollStep,
                        std::chrono::duration_cast<std::chrono::milliseconds>(next_due - now));
      }
    }
    pollfd fds[2] = {{video_listener_, POLLIN, 0}, {client, POLLIN, 0}};
    const nfds_t count = client >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      const int fd = AcceptClient(video_listener_);
      if (fd >= 0) {
        drop_client();
        client = fd;
        next_due = Clock::now();
        video_client_up_.store(true);
        video_connections_.fetch_add(1);
        continue;
      }
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::uint8_t sink[256];
      const ssize_t n = ::recv(client, sink, sizeof(sink), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_client();
        continue;
      }
    }
    if (!sending) continue;
    if (rate > 0.0 && Clock::now() < next_due) continue;

    std::optional<VideoFault> fault;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      AppendLengthPrefix(bytes, 0x7FFFFFFFu);
      stalled = true;
      counts = false;
    } else if (fault == VideoFault::kHalfFrameStall) {
      bytes = BuildFrame(std::nullopt);
      bytes.resize(bytes.size() / 2);
      stalled = true;
      counts = false;
    } else if (fault == VideoFault::kGarbage) {
      bytes = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
      counts = false;
    } else if (fault == VideoFault::kZeroLength) {
      AppendLengthPrefix(bytes, 0);
      const auto frame = BuildFrame(std::nullopt);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    } else {
      bytes = BuildFrame(fault);
    }
    // Counted before the write: the device may decode and deliver the frame before this thread
    // runs again, and a test comparing counts must never see more frames than were sent.
    if (counts) frames_sent_.fetch_add(1);
    if (!WriteAll(client, bytes.data(), bytes.size(), running_)) {
      if (counts) frames_sent_.fetch_sub(1);
      drop_client();
      continue;
    }
    if (counts) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_frame_written_ = Clock::now();
    }
    if (rate > 0.0) {
      next_due +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      if (Clock::now() - next_due > std::chrono::milliseconds(100)) next_due = Clock::now();
    }
  }
  drop_client();
}

}  // namespace tovik::sim

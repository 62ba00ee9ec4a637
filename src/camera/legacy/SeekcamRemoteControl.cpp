// The plain-function interface of the legacy camera's command channel (one channel per process).
#include "camera/legacy/SeekcamRemoteControl.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "camera/legacy/NetStreams.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace {

// Lifecycle calls (initialise, close) are serialised among themselves; the current manager is
// handed out as a shared pointer taken under a short lock, so a send racing a close keeps the
// manager it found alive until it returns.
struct Channel {
  // The packet streams' state is built first, so it outlives a channel still open at exit, whose
  // destruction stops and destroys the streams.
  Channel() { DestroyNetStreams(); }

  std::mutex lifecycle_mutex;
  std::mutex manager_mutex;
  std::shared_ptr<CommandManager> manager;
};

Channel& TheChannel() {
  static Channel channel;
  return channel;
}

std::atomic<RemoteControlCallback> g_callback{nullptr};

std::shared_ptr<CommandManager> CurrentManager() {
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> lock(channel.manager_mutex);
  return channel.manager;
}

RemoteControlCallback RegisteredCallback() { return g_callback.load(); }

bool CloseLocked() {
  Channel& channel = TheChannel();
  std::shared_ptr<CommandManager> manager;
  {
    std::lock_guard<std::mutex> lock(channel.manager_mutex);
    manager.swap(channel.manager);
  }
  if (!manager) return false;
  return manager->StopWork();
}

}  // namespace

bool InitializeRemoteControl(char* address, std::uint32_t* serial, char* port,
                             std::shared_ptr<tovik::lt::Logger> logger,
                             DiscoveryControl discovery) {
  const auto current = CurrentManager();
  if (current && current->IsWorkerThread()) return false;
  Channel& channel = TheChannel();
  std::lock_guard<std::mutex> lifecycle(channel.lifecycle_mutex);
  CloseLocked();
  const auto log =
      logger ? tovik::common::FetchLogger(logger->GetSeekcamRemoteLoggerName()) : nullptr;
  std::shared_ptr<CommandManager> manager;
  try {
    manager = std::make_shared<CommandManager>(logger, &RegisteredCallback);
  } catch (...) {
    return false;
  }
  if (serial != nullptr) manager->SetSerialNumber(*serial);
  manager->SetDiscoveryControl(std::move(discovery));
  {
    std::lock_guard<std::mutex> lock(channel.manager_mutex);
    channel.manager = manager;
  }
  if (!manager->StartWork(address, port)) {
    BEAMHOST_LOG_WARN(log, "Returning false, init failed");
    return false;
  }
  if (manager->IsDiscovered() && address != nullptr) {
    const std::string& found = manager->CameraAddress();
    const std::size_t length = std::min(found.size(), CommandManager::kAddressSize - 1);
    std::memcpy(address, found.data(), length);
    address[length] = '\0';
  }
  BEAMHOST_LOG_TRACE(log, "Returning true after init is success");
  return true;
}

bool SetRemoteControlCallback(RemoteControlCallback callback) {
  const auto manager = CurrentManager();
  if (!manager || !manager->LinkFlag()) return false;
  g_callback.store(callback);
  return true;
}

bool CloseRemoteControl() {
  const auto current = CurrentManager();
  if (current && current->IsWorkerThread()) return false;
  std::lock_guard<std::mutex> lifecycle(TheChannel().lifecycle_mutex);
  return CloseLocked();
}

bool SendRemoteCommand(std::int32_t id, const unsigned char* data, std::int32_t length) {
  const auto manager = CurrentManager();
  return manager && manager->SendCommand(id, data, length);
}

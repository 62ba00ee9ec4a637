// Link to the firmware camera add-on (placeholder: no camera link is built yet).
#pragma once

#include <memory>
#include <string>

#include "ErrorType.h"

namespace tovik::common {
class SimpleBroadcastSocket;
class SimpleTCPClientSocket;
}  // namespace tovik::common

namespace tovik::lt {

class Logger;

// PLACEHOLDER: only construction and a Connect that reports that no camera answered. The camera
// protocol, discovery and video stream are not built yet; until they are, a tracker model that
// needs the firmware camera (80, 90) cannot complete its connection.
// Thread: any.
class CameraFirmwareCommunication {
 public:
  // Keeps the sockets (broadcast, commands, video) and the Logger; opens nothing.
  CameraFirmwareCommunication(std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
                              std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
                              std::shared_ptr<common::SimpleTCPClientSocket> video_socket,
                              std::shared_ptr<Logger> logger);

  // PLACEHOLDER: always FailedToConnectToFirmware (no camera link yet).
  ErrorType Connect(const std::string& address);
  // Closes nothing (nothing is ever opened).
  void Disconnect();

 private:
  std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket_;
  std::shared_ptr<common::SimpleTCPClientSocket> command_socket_;
  std::shared_ptr<common::SimpleTCPClientSocket> video_socket_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt

// Firmware camera link placeholder: construction and a refused connection.
#include "camera/CameraFirmwareCommunication.h"

#include <utility>

namespace tovik::lt {

CameraFirmwareCommunication::CameraFirmwareCommunication(
    std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> video_socket, std::shared_ptr<Logger> logger)
    : broadcast_socket_(std::move(broadcast_socket)),
      command_socket_(std::move(command_socket)),
      video_socket_(std::move(video_socket)),
      logger_(std::move(logger)) {}

ErrorType CameraFirmwareCommunication::Connect(const std::string&) {
  return ErrorType::FailedToConnectToFirmware;
}

void CameraFirmwareCommunication::Disconnect() {}

}  // namespace tovik::lt

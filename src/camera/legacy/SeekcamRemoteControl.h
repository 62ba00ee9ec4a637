// The plain-function interface of the legacy camera's command channel (one channel per process).
#pragma once

#include <cstdint>
#include <memory>

#include "camera/legacy/CommandManager.h"

namespace tovik::lt {
class Logger;
}

// Closes a current channel first, then creates one, finds the camera and creates the packet
// streams. address: buffer of 100 bytes with the camera address to use when the discovery finds
// none; receives the discovered address. serial: the tracker serial number the camera must report
// (written back unchanged). port: buffer of at least 8 bytes, receives the port in use. True when
// the streams were created; on false the channel stays current until CloseRemoteControl.
// discovery: the discovery's abort check (an aborted discovery returns false promptly) and gap.
// Thread: any, but not from inside the callback.
bool InitializeRemoteControl(char* address, std::uint32_t* serial, char* port,
                             std::shared_ptr<tovik::lt::Logger> logger,
                             DiscoveryControl discovery = {});

// Registers the callback for incoming commands (it stays registered across channels). False when
// there is no channel or its streams were not created and no command was recognised yet.
// Thread: any. The callback runs on the channel's packet worker; it may send commands but must
// not initialise or close the channel.
bool SetRemoteControlCallback(RemoteControlCallback callback);

// Stops the channel and destroys it; returns after a callback in progress has returned. False
// when there is no channel, or when called from inside the callback.
// Thread: any.
bool CloseRemoteControl();

// Queues a command for the camera (see CommandManager::SendCommand). False without a channel.
// Thread: any, also from the callback and while another thread closes the channel.
bool SendRemoteCommand(std::int32_t id, const unsigned char* data, std::int32_t length);

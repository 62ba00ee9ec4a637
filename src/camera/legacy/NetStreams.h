// Creation and destruction of the process's one pair of legacy camera command streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ISynchronizedQueue;

namespace tovik::lt {
class Logger;
}

// Creates and starts the reader (incoming queue) and the writer (outgoing queue, towards
// `address`) on `port`. `verified_peer`, when not empty, is the camera's address from the
// discovery: the reader then accepts connections only from it. Streams that exist already are
// destroyed first. True when both started; otherwise neither is left.
// Thread: the command manager's caller; not concurrently with DestroyNetStreams.
bool CreateNetStreams(ISynchronizedQueue* incoming, ISynchronizedQueue* outgoing,
                      const char* address, std::int32_t port,
                      std::shared_ptr<tovik::lt::Logger> logger,
                      const std::string& verified_peer = {});

// Stops and destroys the reader, then the writer, when they exist. True.
// Thread: as CreateNetStreams.
bool DestroyNetStreams();

// True while the writer holds a connection to the camera (for tests and diagnostics).
bool IsNetStreamWriterConnected();

// True when the writer's connection to the camera stood once and is lost now (see
// CNetStreamWriter::IsLinkLost); false without a writer.
// Thread: any.
bool IsNetStreamWriterLinkLost();

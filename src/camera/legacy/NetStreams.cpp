// Creation and destruction of the process's one pair of legacy camera command streams.
#include "camera/legacy/NetStreams.h"

#include <mutex>

#include "camera/legacy/CNetStreamReader.h"
#include "camera/legacy/CNetStreamWriter.h"

namespace {

// The single process-wide reader and writer pair; every public function below locks the mutex
// before touching it.
struct NetStreams {
  std::mutex mutex;
  std::unique_ptr<CNetStreamReader> reader;
  std::unique_ptr<CNetStreamWriter> writer;
};

NetStreams& Streams() {
  // A function-local static, built on first use.
  static NetStreams streams;
  return streams;
}

// Must be called with the mutex held. Each stream is stopped before it is freed, and leaves its
// pointer empty.
void DestroyLocked(NetStreams& streams) {
  // The reader goes first: it may retarget the writer until it has stopped.
  if (streams.reader) {
    streams.reader->StopStreamReader();
    streams.reader.reset();
  }
  if (streams.writer) {
    streams.writer->NetCleanup();
    streams.writer.reset();
  }
}

}  // namespace

bool CreateNetStreams(ISynchronizedQueue* incoming, ISynchronizedQueue* outgoing,
                      const char* address, std::int32_t port,
                      std::shared_ptr<tovik::lt::Logger> logger, const std::string& verified_peer) {
  if (incoming == nullptr || outgoing == nullptr) return false;
  NetStreams& streams = Streams();
  std::lock_guard<std::mutex> lock(streams.mutex);
  // Any existing pair is torn down first, so a second call replaces the streams instead of adding
  // to them.
  DestroyLocked(streams);
  try {
    streams.reader = std::make_unique<CNetStreamReader>(incoming, port, logger, verified_peer);
    // The writer is built with the port the reader reports as in use.
    streams.writer = std::make_unique<CNetStreamWriter>(outgoing, streams.reader->Port(), logger);
  } catch (...) {
    DestroyLocked(streams);
    return false;
  }
  // The writer is linked to the reader before the reader starts.
  streams.reader->SetWriter(streams.writer.get());
  const bool reader_started = streams.reader->Start();
  // The writer is initialised even when the reader failed to start; a failure of either then
  // destroys both.
  const bool writer_started = streams.writer->NetInit(address);
  if (reader_started && writer_started) return true;
  DestroyLocked(streams);
  return false;
}

bool DestroyNetStreams() {
  NetStreams& streams = Streams();
  std::lock_guard<std::mutex> lock(streams.mutex);
  DestroyLocked(streams);
  return true;
}

bool IsNetStreamWriterConnected() {
  NetStreams& streams = Streams();
  std::lock_guard<std::mutex> lock(streams.mutex);
  // False when no streams exist.
  return streams.writer && streams.writer->IsConnected();
}

bool IsNetStreamWriterLinkLost() {
  NetStreams& streams = Streams();
  std::lock_guard<std::mutex> lock(streams.mutex);
  return streams.writer && streams.writer->IsLinkLost();
}

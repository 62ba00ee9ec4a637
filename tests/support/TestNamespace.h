// Test helpers for peers with addresses of their own: local addresses added to loopback, only
// inside the fresh network namespace a test runs in, and a fresh temporary current directory.
#pragma once

#include <string>

namespace tovik::test {

// True when this process runs in a fresh network namespace as tests/support/netns-run.sh makes
// them: loopback is the only network interface.
bool InFreshTestNamespace();

// Adds `address`/32 to the loopback interface for the rest of the process; a test should rather
// hold a LoopbackAddress, which takes it away again. Refuses (false, with a message on standard
// error) outside a fresh test namespace, so it can never change the machine's own network set-up.
bool AddLoopbackAddress(const std::string& address);

// `address`/32 on the loopback interface for the object's life: removed again afterwards, so the
// later cases of a test program run as one process do not find it. Refuses (Ok() false) outside a
// fresh test namespace, and when the address is there already.
class LoopbackAddress {
 public:
  explicit LoopbackAddress(std::string address);
  ~LoopbackAddress();
  LoopbackAddress(const LoopbackAddress&) = delete;
  LoopbackAddress& operator=(const LoopbackAddress&) = delete;

  bool Ok() const { return ok_; }

 private:
  std::string address_;
  bool ok_ = false;
};

// Narrows the range this namespace picks implicit (ephemeral) ports from to [low, high] for the
// object's life, so a test can make the system's choice of port certain; the previous range comes
// back afterwards, also for the later cases of a test program run as one process. Refuses (Ok()
// false) outside a fresh test namespace, where the setting would be the machine's own.
class LocalPortRange {
 public:
  LocalPortRange(unsigned low, unsigned high);
  ~LocalPortRange();
  LocalPortRange(const LocalPortRange&) = delete;
  LocalPortRange& operator=(const LocalPortRange&) = delete;

  bool Ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// Makes a fresh temporary directory the process's current directory for the object's life; the
// previous directory is restored and the temporary one removed with everything in it afterwards.
class TemporaryCurrentDirectory {
 public:
  TemporaryCurrentDirectory();
  ~TemporaryCurrentDirectory();
  TemporaryCurrentDirectory(const TemporaryCurrentDirectory&) = delete;
  TemporaryCurrentDirectory& operator=(const TemporaryCurrentDirectory&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // Writes a file in the directory (for option files).
  bool WriteFile(const std::string& name, const std::string& content) const;
  // Reads a whole file of the directory; empty when it cannot be read.
  std::string ReadFile(const std::string& name) const;

 private:
  std::string previous_;
  std::string path_;
};

}  // namespace tovik::test

// Test helpers for peers with addresses of their own, and a fresh temporary current directory.
#include "support/TestNamespace.h"

#include <net/if.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tovik::test {

namespace {

// The network namespace of this process differs from that of process 1, when the system lets us
// compare them (inside a user namespace it may not: then the interface check decides alone).
bool DiffersFromInitNamespace() {
  struct stat own {};
  struct stat init {};
  // Comparing the device and inode of the two namespace links tells whether they are the same
  // namespace. If this process's own link cannot be read, the check refuses. If process 1's link
  // cannot be read, the namespaces are taken to differ, and the caller's interface check decides.
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  if (::stat("/proc/1/ns/net", &init) != 0) return true;
  return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";

// Writes the range as "low high" on one line. Success is judged after close(), so a write that
// fails when flushed also counts as a failure.
bool WritePortRange(const std::string& range) {
  std::ofstream file(kPortRangeFile);
  file << range << '\n';
  file.close();
  return static_cast<bool>(file);
}

// Runs "ip addr <verb> <address>/32 dev lo"; true when it succeeded.
bool ChangeLoopbackAddress(const char* verb, const std::string& address) {
  // argv holds pointers into `words`, so `words` must stay alive until the spawn below has copied
  // them.
  std::vector<std::string> words{"ip", "addr", verb, address + "/32", "dev", "lo"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp looks up "ip" on PATH and runs it with this process's environment.
  if (::posix_spawnp(&child, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  // A non-zero exit code, or an end by signal, counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool InFreshTestNamespace() {
  if (!DiffersFromInitNamespace()) return false;
  struct if_nameindex* interfaces = ::if_nameindex();
  if (interfaces == nullptr) return false;
  bool only_loopback = true;
  int count = 0;
  // The array from if_nameindex ends with an entry whose index is 0. For example, lo plus eth0
  // gives count 2 and so false.
  for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
    ++count;
    if (std::string(entry->if_name) != "lo") only_loopback = false;
  }
  ::if_freenameindex(interfaces);
  return only_loopback && count == 1;
}

bool AddLoopbackAddress(const std::string& address) {
  if (!InFreshTestNamespace()) {
    std::cerr << "AddLoopbackAddress: refused, not inside a fresh test network namespace\n";
    return false;
  }
  return ChangeLoopbackAddress("add", address);
}

LoopbackAddress::LoopbackAddress(std::string address) : address_(std::move(address)) {
  // ok_ is true only when this object's own "ip addr add" succeeded. The destructor removes the
  // address only in that case, so it never deletes an address that someone else added.
  ok_ = AddLoopbackAddress(address_);
}

LoopbackAddress::~LoopbackAddress() {
  if (ok_ && !ChangeLoopbackAddress("del", address_)) {
    std::cerr << "LoopbackAddress: cannot remove " << address_ << "\n";
  }
}

LocalPortRange::LocalPortRange(unsigned low, unsigned high) {
  if (!InFreshTestNamespace()) {
    std::cerr << "LocalPortRange: refused, not inside a fresh test network namespace\n";
    return;
  }
  std::ifstream current(kPortRangeFile);
  unsigned old_low = 0;
  unsigned old_high = 0;
  // If the current range cannot be parsed, previous_ stays empty and nothing is written, so the
  // destructor also writes nothing.
  if (!(current >> old_low >> old_high)) return;
  previous_ = std::to_string(old_low) + ' ' + std::to_string(old_high);
  // previous_ is already set here, so even if this write fails, the destructor writes the old
  // range back.
  ok_ = WritePortRange(std::to_string(low) + ' ' + std::to_string(high));
}

LocalPortRange::~LocalPortRange() {
  if (!previous_.empty()) WritePortRange(previous_);
}

TemporaryCurrentDirectory::TemporaryCurrentDirectory() {
  std::error_code error;
  previous_ = std::filesystem::current_path(error).string();
  // If temp_directory_path fails, the path starts out empty, and the pattern becomes a relative
  // name inside the current directory.
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "beamhost-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place through the writable buffer of `pattern`.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  if (::chdir(pattern.c_str()) != 0) {
    // A directory this object cannot enter is removed at once, so Ok() stays false and nothing is
    // left behind.
    std::filesystem::remove_all(pattern, error);
    return;
  }
  path_ = pattern;
}

TemporaryCurrentDirectory::~TemporaryCurrentDirectory() {
  if (path_.empty()) return;
  // previous_ is empty when current_path failed in the constructor. In that case the process stays
  // in the directory that is about to be removed.
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    std::cerr << "cannot return to " << previous_ << "\n";
  }
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

bool TemporaryCurrentDirectory::WriteFile(const std::string& name,
                                          const std::string& content) const {
  // The file is opened relative to path_, not to the current directory, so it stays correct even
  // if the test changed directory. trunc replaces any earlier content.
  std::ofstream file(std::filesystem::path(path_) / name, std::ios::binary | std::ios::trunc);
  file << content;
  return static_cast<bool>(file);
}

std::string TemporaryCurrentDirectory::ReadFile(const std::string& name) const {
  std::ifstream file(std::filesystem::path(path_) / name, std::ios::binary);
  if (!file) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace tovik::test

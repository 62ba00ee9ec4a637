// Option files, the peer-address file and the local address choice of the legacy camera streams.
#include "camera/legacy/LegacyStreamOptions.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/PortableSocket.h"

namespace {

// Reads the next white-space separated word, keeping at most kMaxLegacyWordLength characters of
// it (the rest of a longer word is skipped). False at the end of the file.
bool NextWord(std::FILE* file, std::string* word) {
  word->clear();
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c) != 0) c = std::fgetc(file);
  if (c == EOF) return false;
  while (c != EOF && std::isspace(c) == 0) {
    // Characters past the limit are still read but discarded, so an overlong word counts as a
    // single word.
    if (word->size() < kMaxLegacyWordLength) word->push_back(static_cast<char>(c));
    c = std::fgetc(file);
  }
  return true;
}

char SwitchLetter(const std::string& word) {
  // Returns '\0' for any word that is not a switch. Lowercasing makes "-E" equal "-e", so
  // address_switch must be given in lower case.
  if (word.size() != 2 || (word[0] != '-' && word[0] != '/')) return '\0';
  return static_cast<char>(std::tolower(static_cast<unsigned char>(word[1])));
}

}  // namespace

bool ReadLegacyStreamOptions(const char* file_name, char address_switch,
                             LegacyStreamOptions* options) {
  std::FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) return false;
  std::string word;
  std::string value;
  while (NextWord(file, &word)) {
    const char letter = SwitchLetter(word);
    // Switches are applied in file order, so a later one wins: "-4 -6" ends with ipv6 true.
    if (letter == '4') {
      options->ipv6 = false;
    } else if (letter == '6') {
      options->ipv6 = true;
    } else if (letter == 'e' || letter == 'p' || (letter != '\0' && letter == address_switch)) {
      // A value-taking switch as the last word ends the reading; the options already set stay and
      // the result is still true.
      if (!NextWord(file, &value)) break;
      if (letter == 'e') {
        options->port = value;
      } else if (letter == 'p') {
        // Only the first three characters are compared, as the camera's own tools write them.
        if (value.compare(0, 3, "UDP") == 0) options->udp = true;
        // A value starting with neither prefix leaves udp as it was; "UDPX" counts as UDP.
        if (value.compare(0, 3, "TCP") == 0) options->udp = false;
      } else {
        options->address = value;
      }
    }
  }
  std::fclose(file);
  return true;
}

bool ReadFirstWord(const char* file_name, std::string* word) {
  std::FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) return false;
  const bool found = NextWord(file, word);
  std::fclose(file);
  return found;
}

bool WriteFileNoFollow(const char* file_name, const std::string& text) {
  // O_TRUNC clears old content, O_NOFOLLOW makes open fail when the name is a symbolic link, and
  // mode 0644 applies only when the file is created.
  const int fd = ::open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried; a zero-byte write ends the loop rather than spinning.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The close result is part of the answer, so an error reported only at close also gives false.
  return ::close(fd) == 0 && written == text.size();
}

bool ListLocalIpv4Addresses(std::vector<std::string>* addresses) {
  addresses->clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Skips entries that have no address or whose family is not IPv4.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in ipv4;
    // The address is copied into a sockaddr_in rather than the pointer being cast.
    std::memcpy(&ipv4, entry->ifa_addr, sizeof(ipv4));
    char text[tovik::common::kIpv4TextSize];
    // The address is put into host order before formatting; an empty formatted text is skipped.
    tovik::common::FormatIpv4(ntohl(ipv4.sin_addr.s_addr), text);
    if (text[0] != '\0') addresses->emplace_back(text);
  }
  ::freeifaddrs(list);
  return true;
}

std::string SelectLastCameraNetworkAddress(const std::vector<std::string>& addresses) {
  std::string chosen;
  for (const std::string& address : addresses) {
    // Each later match overwrites the earlier one, so the last qualifying address wins.
    if (address.compare(0, 9, "192.168.0") == 0) chosen = address;
  }
  return chosen;
}

bool ParseLegacyPort(const std::string& text, std::uint16_t* port) {
  // The five-character cap keeps strtol well within range; "65536" then fails the range check, and
  // "00080" is taken as 80. Signs and spaces fail the digit check.
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

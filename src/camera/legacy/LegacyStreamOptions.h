// Option files, the peer-address file and the local address choice of the legacy camera streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What an option file asks of one stream. Empty texts leave the stream's defaults.
struct LegacyStreamOptions {
  std::string address;  // -i (reader, image server: the local address) or -n (writer: the camera)
  std::string port;     // -e
  bool ipv6 = false;    // -6 was given (the streams serve IPv4 only)
  bool udp = false;     // -p UDP was given (not offered: the streams stay on TCP)
};

// Words of option files and of "ConnectedServerIP.txt" are cut to this many characters.
constexpr std::size_t kMaxLegacyWordLength = 99;

// Reads the option file `file_name` from the current directory: words separated by white space;
// a switch is a word of two characters whose first is '-' or '/' and whose second (either case)
// is 4, 6, e, p or `address_switch` ('i' or 'n'); -e, -p and the address switch take the next
// word as their value. Every other word is skipped. False when the file cannot be opened
// (options untouched). Thread: any.
bool ReadLegacyStreamOptions(const char* file_name, char address_switch,
                             LegacyStreamOptions* options);

// The first word of a text file, cut to kMaxLegacyWordLength characters. False when the file
// cannot be opened or holds no word. Thread: any.
bool ReadFirstWord(const char* file_name, std::string* word);

// Replaces the file's content with `text`, refusing to follow a symbolic link in its place. False
// on failure. Thread: any.
bool WriteFileNoFollow(const char* file_name, const std::string& text);

// The local IPv4 addresses in dotted form, in the order the platform lists them. False when the
// list cannot be taken. Thread: any.
bool ListLocalIpv4Addresses(std::vector<std::string>* addresses);

// The last address of the list whose text begins with "192.168.0" (its first nine characters);
// empty when none does. Thread: any.
std::string SelectLastCameraNetworkAddress(const std::vector<std::string>& addresses);

// A port text taken only when it is a decimal number from 1 to 65535. Thread: any.
bool ParseLegacyPort(const std::string& text, std::uint16_t* port);

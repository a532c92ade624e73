// Checks of a remote source's endpoint before anything is sent to it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"

namespace vexa::modules::knowledge {

namespace {

RemoteAddressClass ClassifyIpv4(const uint8_t (&a)[4]) {
  if (a[0] == 0) return RemoteAddressClass::kUnspecified;
  if (a[0] == 169 && a[1] == 254) return RemoteAddressClass::kLinkLocal;
  if (a[0] >= 224 && a[0] <= 239) return RemoteAddressClass::kMulticast;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) {
    return RemoteAddressClass::kBroadcast;
  }
  return RemoteAddressClass::kOrdinary;
}

RemoteAddressClass ClassifyIpv6(const uint8_t (&a)[16]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    const uint8_t v4[4] = {a[12], a[13], a[14], a[15]};
    return ClassifyIpv4(v4);
  }
  bool all_zero = true;
  for (uint8_t byte : a) all_zero = all_zero && byte == 0;
  if (all_zero) return RemoteAddressClass::kUnspecified;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return RemoteAddressClass::kLinkLocal;
  if (a[0] == 0xFF) return RemoteAddressClass::kMulticast;
  return RemoteAddressClass::kOrdinary;
}

RemoteAddressClass ClassifySockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    uint8_t bytes[4];
    std::memcpy(bytes, &v4.sin_addr, sizeof bytes);
    return ClassifyIpv4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    uint8_t bytes[16];
    std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
    return ClassifyIpv6(bytes);
  }
  return RemoteAddressClass::kUnspecified;
}

bool HasBadPathByte(const std::string& endpoint) {
  for (char c : endpoint) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == ' ' || byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

const char* RemoteAddressClassName(RemoteAddressClass value) {
  switch (value) {
    case RemoteAddressClass::kOrdinary:
      return "ordinary";
    case RemoteAddressClass::kUnspecified:
      return "unspecified";
    case RemoteAddressClass::kLinkLocal:
      return "link-local";
    case RemoteAddressClass::kMulticast:
      return "multicast";
    case RemoteAddressClass::kBroadcast:
      return "broadcast";
  }
  return "unspecified";
}

RemoteAddressClass ClassifyRemoteAddress(const std::string& numeric_address) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, numeric_address.c_str(), v4) == 1) return ClassifyIpv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, numeric_address.c_str(), v6) == 1) return ClassifyIpv6(v6);
  return RemoteAddressClass::kUnspecified;
}

RemoteEndpointCheck CheckRemoteEndpoint(const std::string& endpoint) {
  RemoteEndpointCheck check;
  if (HasBadPathByte(endpoint)) {
    check.outcome = RemoteEndpointCheck::Outcome::kBadPath;
    return check;
  }
  const HttpBaseUrl url = ParseSidecarBaseUrl(endpoint);
  if (url.host.empty()) return check;  // kUnresolved
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return check;  // kUnresolved
  }
  std::string first;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const RemoteAddressClass address_class = ClassifySockaddr(entry->ai_addr);
    if (address_class != RemoteAddressClass::kOrdinary) {
      freeaddrinfo(found);
      check.outcome = RemoteEndpointCheck::Outcome::kRefusedAddress;
      check.address_class = address_class;
      return check;
    }
    if (first.empty()) {
      std::array<char, NI_MAXHOST> text{};
      if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(),
                      static_cast<socklen_t>(text.size()), nullptr, 0, NI_NUMERICHOST) == 0) {
        first = text.data();
      }
    }
  }
  freeaddrinfo(found);
  if (first.empty()) return check;  // kUnresolved
  check.outcome = RemoteEndpointCheck::Outcome::kOk;
  check.address = first;
  return check;
}

}  // namespace vexa::modules::knowledge

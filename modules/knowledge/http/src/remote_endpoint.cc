// Checks of a remote source's endpoint before anything is sent to it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"

namespace vexa::modules::knowledge {

namespace {

RemoteAddressClass ClassifyIpv4(const uint8_t (&a)[4]) {
  // Cloud metadata services: AWS, GCP and Azure (inside 169.254/16) and
  // Alibaba Cloud (inside the shared 100.64/10 range, which stays allowed).
  if (a[0] == 169 && a[1] == 254 && a[2] == 169 && a[3] == 254) {
    return RemoteAddressClass::kMetadata;
  }
  if (a[0] == 100 && a[1] == 100 && a[2] == 100 && a[3] == 200) {
    return RemoteAddressClass::kMetadata;
  }
  if (a[0] == 0) return RemoteAddressClass::kUnspecified;
  if (a[0] == 127) return RemoteAddressClass::kLoopback;
  if (a[0] == 169 && a[1] == 254) return RemoteAddressClass::kLinkLocal;
  if (a[0] >= 224 && a[0] <= 239) return RemoteAddressClass::kMulticast;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) {
    return RemoteAddressClass::kBroadcast;
  }
  return RemoteAddressClass::kOrdinary;
}

RemoteAddressClass ClassifyIpv4At(const uint8_t (&a)[16], int first, uint8_t mask = 0) {
  const uint8_t v4[4] = {
      static_cast<uint8_t>(a[first] ^ mask), static_cast<uint8_t>(a[first + 1] ^ mask),
      static_cast<uint8_t>(a[first + 2] ^ mask), static_cast<uint8_t>(a[first + 3] ^ mask)};
  return ClassifyIpv4(v4);
}

bool ZeroBytes(const uint8_t (&a)[16], int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// The IPv4 address that an IPv6 form carries, judged as IPv4: nullopt when
// the address is none of these forms.
std::optional<RemoteAddressClass> ClassifyEmbeddedIpv4(const uint8_t (&a)[16]) {
  // IPv4-compatible ::a.b.c.d (but :: and ::1 are IPv6's own).
  if (ZeroBytes(a, 0, 12)) {
    if (ZeroBytes(a, 12, 15) && (a[15] == 0 || a[15] == 1)) return std::nullopt;
    return ClassifyIpv4At(a, 12);
  }
  // IPv4-mapped ::ffff:a.b.c.d and IPv4-translated ::ffff:0:a.b.c.d.
  if (ZeroBytes(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return ClassifyIpv4At(a, 12);
  if (ZeroBytes(a, 0, 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) {
    return ClassifyIpv4At(a, 12);
  }
  // NAT64, well-known prefix 64:ff9b::/96.
  if (a[0] == 0 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && ZeroBytes(a, 4, 12)) {
    return ClassifyIpv4At(a, 12);
  }
  // NAT64, local-use prefix 64:ff9b:1::/48: the IPv4 address sits around
  // the reserved byte 8 (the /48 layout of the address format).
  if (a[0] == 0 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && a[4] == 0 && a[5] == 1) {
    const uint8_t v4[4] = {a[6], a[7], a[9], a[10]};
    return ClassifyIpv4(v4);
  }
  // 6to4 2002:aabb:ccdd::/48.
  if (a[0] == 0x20 && a[1] == 0x02) return ClassifyIpv4At(a, 2);
  // Teredo 2001:0::/32: the server's address, and the client's address
  // stored inverted; the worse of the two counts.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) {
    const RemoteAddressClass server = ClassifyIpv4At(a, 4);
    return server != RemoteAddressClass::kOrdinary ? server : ClassifyIpv4At(a, 12, 0xFF);
  }
  // ISATAP interface identifiers (::0:5efe:a.b.c.d, ::200:5efe:a.b.c.d).
  if ((a[8] & 0xFD) == 0 && a[9] == 0 && a[10] == 0x5E && a[11] == 0xFE) {
    return ClassifyIpv4At(a, 12);
  }
  return std::nullopt;
}

RemoteAddressClass ClassifyIpv6(const uint8_t (&a)[16]) {
  if (std::optional<RemoteAddressClass> embedded = ClassifyEmbeddedIpv4(a)) return *embedded;
  // The AWS metadata service's IPv6 address fd00:ec2::254.
  static constexpr uint8_t kAwsMetadata[16] = {0xFD, 0, 0x0E, 0xC2, 0, 0, 0,    0,
                                               0,    0, 0,    0,    0, 0, 0x02, 0x54};
  if (std::memcmp(a, kAwsMetadata, sizeof kAwsMetadata) == 0) return RemoteAddressClass::kMetadata;
  if (ZeroBytes(a, 0, 15) && a[15] == 0) return RemoteAddressClass::kUnspecified;
  if (ZeroBytes(a, 0, 15) && a[15] == 1) return RemoteAddressClass::kLoopback;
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
    case RemoteAddressClass::kLoopback:
      return "loopback";
    case RemoteAddressClass::kMetadata:
      return "metadata";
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

RemoteEndpointCheck CheckRemoteEndpoint(const std::string& endpoint, bool allow_loopback) {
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
    const bool allowed = address_class == RemoteAddressClass::kOrdinary ||
                         (allow_loopback && address_class == RemoteAddressClass::kLoopback);
    if (!allowed) {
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

// The HTTP client runtime as retrieval uses it for remote sources, whose
// endpoints any writer of a base may set: the endpoint is checked before
// anything is sent, the connection goes to the checked address, the reply is
// capped and the whole call is bounded. Internal to the library.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_REMOTE_SIDECAR_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_REMOTE_SIDECAR_H_

#include <cstddef>
#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {

// Largest reply body a remote source may send.
inline constexpr size_t kRemoteReplyMaxBytes = size_t{16} * 1024 * 1024;

// Where an address points. Only kOrdinary may be contacted, and kLoopback
// when the runtime's configuration allows it (a test on this machine);
// private LAN addresses are ordinary, since remote knowledge servers live
// there.
enum class RemoteAddressClass {
  kOrdinary,
  kUnspecified,  // 0.0.0.0/8, ::
  kLinkLocal,    // 169.254.0.0/16, fe80::/10
  kMulticast,    // 224.0.0.0/4, ff00::/8
  kBroadcast,    // 255.255.255.255
  kLoopback,     // 127.0.0.0/8, ::1
  kMetadata,     // 169.254.169.254, 100.100.100.200, fd00:ec2::254
};

// "ordinary", "unspecified", "link-local", "multicast", "broadcast",
// "loopback", "metadata".
const char* RemoteAddressClassName(RemoteAddressClass value);

// The class of a numeric IPv4 or IPv6 address. An IPv6 form that carries an
// IPv4 address is judged by that address: IPv4-mapped, IPv4-compatible,
// IPv4-translated, NAT64 (64:ff9b::/96 and 64:ff9b:1::/48), 6to4, Teredo
// (server and client) and ISATAP. Text that is not a numeric address counts
// as kUnspecified, so it is never contacted.
RemoteAddressClass ClassifyRemoteAddress(const std::string& numeric_address);

struct RemoteEndpointCheck {
  enum class Outcome {
    kOk,
    kBadPath,         // "?", "#", a space or a control byte in the endpoint
    kRefusedAddress,  // a resolved address that is not ordinary
    kUnresolved,      // the host has no address
  };
  Outcome outcome = Outcome::kUnresolved;
  RemoteAddressClass address_class = RemoteAddressClass::kOrdinary;
  // With kOk: the numeric address the client is to connect to.
  std::string address;
};

// Parses the endpoint as the client does and resolves its host once; every
// resolved address must be ordinary (or loopback, when `allow_loopback`).
RemoteEndpointCheck CheckRemoteEndpoint(const std::string& endpoint, bool allow_loopback);

// The HTTP client runtime on `config` that connects to `address` (the host
// name still goes into Host, SNI and certificate checks), reads at most
// kRemoteReplyMaxBytes of a reply and stops the whole call at its time-out
// (`sidecar_timeout_ms`); both overruns give "sidecar no response".
std::unique_ptr<IKnowledgeRuntime> CreateBoundedSidecarKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config, const std::string& address);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_REMOTE_SIDECAR_H_

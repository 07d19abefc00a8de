// DNS-SD over multicast DNS: one responder instance that publishes one service with its host's
// address records.  On Linux the responder is the Avahi daemon when one runs in this network
// namespace, else an Avahi responder embedded in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace olv::platform {

class DnsSdError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

struct AdvertisedAddress {
  std::string ip;       // dotted IPv4
  std::string adapter;  // the adapter that holds (or last held) it; its records go out there only
  bool operator==(const AdvertisedAddress&) const = default;
};

struct ServiceAdvertisement {
  std::string instance_name;  // "Olvanta Server"
  std::string service_type;   // "_olvanta._tcp"
  std::string host_name;      // the host label; published as <host_name>.local
  std::uint16_t port = 0;
  std::vector<AdvertisedAddress> addresses;
};

// One responder instance.  Every call may throw DnsSdError.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // Publishes the service, its host name and one address record per address.  Returns once the
  // records are handed to the responder; a name conflict found later is logged by the responder.
  virtual void register_service(const ServiceAdvertisement& service) = 0;
  // Withdraws what register_service published (goodbye packets go out).
  virtual void unregister_service() = 0;
  // Ends the responder instance; nothing is published afterwards.
  virtual void close() = 0;
  // "daemon" or "embedded", for the log.
  virtual std::string kind() const = 0;
};

struct ResponderOptions {
  // The adapters the responder may use; empty means every adapter the system has.
  std::vector<std::string> adapters;
  // What the responder notices on its own afterwards (a name conflict, a lost daemon) and the
  // responder's own diagnostics; warning = true for the ones an operator should see.
  std::function<void(bool warning, const std::string& message)> report;
};

// Creates a responder now (bound to the adapters that exist now); throws DnsSdError when none
// can be created.
std::unique_ptr<Advertiser> create_advertiser(const ResponderOptions& options);

}  // namespace olv::platform

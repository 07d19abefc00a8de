// The DNS-SD responder on Linux: the Avahi daemon through its client library when a daemon runs
// in this network namespace, else Avahi's responder core embedded in this process.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dns_sd.hpp"

namespace olv::platform {

namespace {

using Report = std::function<void(bool, const std::string&)>;

// register_service waits up to STATE_WAIT for the responder to reach its running state, checking
// every STATE_POLL, which is at most about 200 checks.
constexpr auto STATE_WAIT = std::chrono::seconds(2);
constexpr auto STATE_POLL = std::chrono::milliseconds(10);

// Avahi's own diagnostics go through one process-wide hook.
std::mutex log_hook_mutex;
// One hook serves every advertiser in the process, and the latest create_advertiser call replaces
// it.
Report log_hook;

void avahi_log_line(AvahiLogLevel level, const char* text) {
  // The hook is copied under the mutex and called outside it, so the report runs without the mutex
  // held and a concurrent install_log_hook never waits on it.
  Report hook;
  {
    std::lock_guard lock(log_hook_mutex);
    hook = log_hook;
  }
  // AVAHI_LOG_ERROR and AVAHI_LOG_WARN are the levels at or below WARN, and they reach the
  // operator as warnings; notices, info and debug do not. A null text logs just the prefix.
  if (hook) hook(level <= AVAHI_LOG_WARN, std::string("[avahi] ") + (text ? text : ""));
}

void install_log_hook(const Report& report) {
  std::lock_guard lock(log_hook_mutex);
  log_hook = report;
  // avahi_set_log_function is process-wide, so it is set again each time together with the hook.
  avahi_set_log_function(avahi_log_line);
}

std::string fqdn_of(const std::string& host_label) {
  return host_label + ".local";
}

// The records to publish: an address record on the adapter that holds each address, and the
// service on every adapter that carries at least one address.  Adapters that have vanished are
// left out.
struct PlannedRecords {
  // Each pair is an adapter index with its parsed address, and one adapter may appear in several
  // pairs.
  std::vector<std::pair<AvahiIfIndex, AvahiAddress>> addresses;
  // A set, so an adapter holding two addresses still gets the service only once.
  std::set<AvahiIfIndex> interfaces;
};

PlannedRecords plan_records(const ServiceAdvertisement& service) {
  PlannedRecords plan;
  for (const auto& a : service.addresses) {
    // if_nametoindex gives 0 for an adapter name that does not exist now, and such an address is
    // skipped silently.
    unsigned index = ::if_nametoindex(a.adapter.c_str());
    if (index == 0) continue;
    AvahiAddress address;
    // A malformed address throws for the whole plan, whereas a vanished adapter only drops its own
    // address.
    if (!avahi_address_parse(a.ip.c_str(), AVAHI_PROTO_INET, &address))
      throw DnsSdError("not an IPv4 address: " + a.ip);
    plan.addresses.emplace_back(static_cast<AvahiIfIndex>(index), address);
    plan.interfaces.insert(static_cast<AvahiIfIndex>(index));
  }
  // This covers both an empty address list and a list whose adapters have all vanished.
  if (plan.addresses.empty()) throw DnsSdError("none of the addresses' adapters exists now");
  return plan;
}

std::string group_state_text(AvahiEntryGroupState state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION:
      return "name conflict on the network";
    case AVAHI_ENTRY_GROUP_FAILURE:
      return "the responder withdrew the records";
    default:
      return "state " + std::to_string(static_cast<int>(state));
  }
}

// Publishes the planned records through the responder's own calls (the embedded server's or the
// daemon client's, which differ only in the handles they take): an address record per adapter,
// the service on each adapter, then the commit.  `fail` throws with the responder's error text.
template <class AddAddress, class AddService, class Commit, class Fail>
void publish_records(const ServiceAdvertisement& service, PlannedRecords& plan,
                     AddAddress add_address, AddService add_service, Commit commit, Fail fail) {
  // Every address record and the service's target name use this same host, so the service points
  // at the addresses published here.
  const std::string host = fqdn_of(service.host_name);
  for (auto& [index, address] : plan.addresses)
    if (add_address(index, host.c_str(), &address) < 0) fail("could not add an address record");
  for (AvahiIfIndex index : plan.interfaces)
    if (add_service(index, service.instance_name.c_str(), service.service_type.c_str(),
                    host.c_str(), service.port) < 0)
      fail("could not add the service");
  // The group's records go out to the network only after this commit.
  if (commit() < 0) fail("could not commit the registration");
}

// What a change of the registration's state means to the operator.
void report_group_state(const Report& report, AvahiEntryGroupState state) {
  if (!report) return;
  // Other states, such as registering or uncommitted, report nothing.
  if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
    report(true, "Registration lost: " + group_state_text(state));
  else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
    report(false, "Registration established");
}

// Waits, with the poll lock released, until ready() holds or the time is up.
template <class Ready>
bool wait_ready(AvahiThreadedPoll* poll, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + STATE_WAIT;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The poll lock is released while sleeping so the event loop thread can process the state
    // change this loop waits for; if the lock were held, every wait would run out.
    avahi_threaded_poll_unlock(poll);
    std::this_thread::sleep_for(STATE_POLL);
    avahi_threaded_poll_lock(poll);
  }
  return true;
}

// Holds the threaded poll's lock for a scope, so calls into the responder do not race the event
// loop thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// ------------------------------------------------------------------ the embedded responder

class EmbeddedResponder final : public Advertiser {
 public:
  // Builds the event loop, then a server bound to it, then starts the loop; at each failure, what
  // was already made is freed before throwing.
  explicit EmbeddedResponder(const ResponderOptions& options) : report_(options.report) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw DnsSdError("could not create the responder's event loop");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // IPv4 only, which matches the dotted IPv4 addresses that plan_records accepts.
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    // Only the records of our registration are published: no host records of this machine's
    // own name, no workstation service, no browse domain.
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    // Other mDNS stacks on this host may keep using the port alongside the embedded server.
    config.disallow_other_stacks = 0;
    // An empty adapter list adds no names, which leaves every adapter allowed.
    for (const auto& name : options.adapters)
      config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    int error = 0;
    server_ =
        avahi_server_new(avahi_threaded_poll_get(poll_), &config, &server_changed, this, &error);
    // The config and its adapter list are freed here on success and failure alike.
    avahi_server_config_free(&config);
    if (!server_) {
      avahi_threaded_poll_free(poll_);
      throw DnsSdError(std::string("could not start the embedded responder: ") +
                       avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_server_free(server_);
      avahi_threaded_poll_free(poll_);
      throw DnsSdError("could not start the responder's event loop");
    }
  }
  ~EmbeddedResponder() override { close(); }

  void register_service(const ServiceAdvertisement& service) override {
    if (!poll_) throw DnsSdError("the responder is closed");
    PollLock lock(poll_);
    // Records are added only once the server reports running; a server that is not running within
    // STATE_WAIT makes this throw.
    if (!wait_ready(poll_, [&] { return avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING; }))
      throw DnsSdError("the embedded responder did not start");
    // A second call replaces the first registration: the old group is freed, withdrawing its
    // records, before the new one is built.
    if (group_) {
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
    }
    // The plan is made after the old group is gone, so a plan that throws leaves nothing
    // published.
    PlannedRecords plan = plan_records(service);
    group_ = avahi_s_entry_group_new(server_, &group_changed, this);
    if (!group_) fail("could not create a registration");
    publish_records(
        service, plan,
        [&](AvahiIfIndex index, const char* host, AvahiAddress* address) {
          return avahi_server_add_address(server_, group_, index, AVAHI_PROTO_INET,
                                          static_cast<AvahiPublishFlags>(0), host, address);
        },
        [&](AvahiIfIndex index, const char* name, const char* type, const char* host,
            std::uint16_t port) {
          return avahi_server_add_service(server_, group_, index, AVAHI_PROTO_INET,
                                          static_cast<AvahiPublishFlags>(0), name, type, nullptr,
                                          host, port, nullptr);
        },
        [&] { return avahi_s_entry_group_commit(group_); }, [&](const char* what) { fail(what); });
  }

  void unregister_service() override {
    if (!poll_) return;
    PollLock lock(poll_);
    if (group_) {
      avahi_s_entry_group_free(group_);  // sends the goodbye records
      group_ = nullptr;
    }
  }

  // Stops the event loop thread first, so no callback runs while the group, server and loop are
  // freed. poll_ set to null marks the responder closed: a later register throws, and unregister
  // or a second close does nothing.
  void close() override {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    avahi_server_free(server_);
    server_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  std::string kind() const override { return "embedded"; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    // The server's error is read before the group is freed, so the reason describes the call that
    // failed.
    std::string reason = avahi_strerror(avahi_server_errno(server_));
    if (group_) {
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
    }
    throw DnsSdError(what + ": " + reason);
  }

  // Runs on the event loop thread. Only failure is reported; register_service reads the running
  // state itself through avahi_server_get_state.
  static void server_changed(AvahiServer*, AvahiServerState state, void* self) {
    auto* me = static_cast<EmbeddedResponder*>(self);
    if (state == AVAHI_SERVER_FAILURE && me->report_)
      me->report_(true, "the embedded responder failed");
  }
  static void group_changed(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state,
                            void* self) {
    report_group_state(static_cast<EmbeddedResponder*>(self)->report_, state);
  }

  Report report_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
};

// ------------------------------------------------------------------ the daemon's responder

class DaemonResponder final : public Advertiser {
 public:
  // Same shape as the embedded constructor, but it connects to the daemon; create_advertiser
  // catches a throw from here and falls back to the embedded responder.
  explicit DaemonResponder(const ResponderOptions& options) : report_(options.report) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw DnsSdError("could not create the responder's event loop");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                               &client_changed, this, &error);
    if (!client_) {
      avahi_threaded_poll_free(poll_);
      throw DnsSdError(std::string("the mDNS daemon is not reachable: ") + avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_client_free(client_);
      avahi_threaded_poll_free(poll_);
      throw DnsSdError("could not start the responder's event loop");
    }
  }
  ~DaemonResponder() override { close(); }

  void register_service(const ServiceAdvertisement& service) override {
    if (!poll_) throw DnsSdError("the responder is closed");
    PollLock lock(poll_);
    // The client must reach AVAHI_CLIENT_S_RUNNING within STATE_WAIT before any record is added.
    if (!wait_ready(poll_,
                    [&] { return avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }))
      throw DnsSdError("the mDNS daemon is not running its responder");
    if (group_) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
    PlannedRecords plan = plan_records(service);
    group_ = avahi_entry_group_new(client_, &group_changed, this);
    if (!group_) fail("could not create a registration");
    publish_records(
        service, plan,
        [&](AvahiIfIndex index, const char* host, AvahiAddress* address) {
          return avahi_entry_group_add_address(group_, index, AVAHI_PROTO_INET,
                                               static_cast<AvahiPublishFlags>(0), host, address);
        },
        [&](AvahiIfIndex index, const char* name, const char* type, const char* host,
            std::uint16_t port) {
          return avahi_entry_group_add_service(group_, index, AVAHI_PROTO_INET,
                                               static_cast<AvahiPublishFlags>(0), name, type,
                                               nullptr, host, port, nullptr);
        },
        [&] { return avahi_entry_group_commit(group_); }, [&](const char* what) { fail(what); });
  }

  void unregister_service() override {
    if (!poll_) return;
    PollLock lock(poll_);
    if (group_) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
  }

  void close() override {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    group_ = nullptr;  // freed with the client
    avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  std::string kind() const override { return "daemon"; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    // The client's error is read before the group is freed, so the reason describes the call that
    // failed.
    std::string reason = avahi_strerror(avahi_client_errno(client_));
    if (group_) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
    throw DnsSdError(what + ": " + reason);
  }

  // Only a lost connection is reported; nothing here reconnects or rebuilds the registration.
  static void client_changed(AvahiClient*, AvahiClientState state, void* self) {
    auto* me = static_cast<DaemonResponder*>(self);
    if (state == AVAHI_CLIENT_FAILURE && me->report_)
      me->report_(true, "lost the connection to the mDNS daemon");
  }
  static void group_changed(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
    report_group_state(static_cast<DaemonResponder*>(self)->report_, state);
  }

  Report report_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

std::string net_namespace_of(const std::string& pid) {
  char target[128] = {};
  // readlink adds no terminator, so the length n bounds the string. The link text is the same for
  // two processes in one namespace, and any error gives an empty string.
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A daemon runs when its pid file names a live process.  It serves the network namespace it was
// started in; a daemon known to sit in another one (this process runs in a namespace of its own)
// would publish on that namespace's adapters, so it is not used.  When the namespaces cannot be
// compared (no permission), the daemon is taken to share ours, as on an ordinary desktop.
bool daemon_serves_this_namespace() {
  std::ifstream in("/run/avahi-daemon/pid");
  std::string pid;
  // A missing pid file, empty text or anything but digits means no daemon.
  if (!(in >> pid) || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // A pid file whose process has ended counts as no daemon.
  if (::access(("/proc/" + pid).c_str(), F_OK) != 0) return false;
  std::string theirs = net_namespace_of(pid);
  std::string ours = net_namespace_of("self");
  // An empty side means the namespaces could not be read, and that case is treated as shared.
  return theirs.empty() || ours.empty() || theirs == ours;
}

}  // namespace

std::unique_ptr<Advertiser> create_advertiser(const ResponderOptions& options) {
  // The log hook is installed before either responder is built, so diagnostics from their
  // construction already reach report.
  install_log_hook(options.report);
  if (daemon_serves_this_namespace()) {
    // A daemon that is running but refuses the client leads to the embedded responder, reported as
    // a notice rather than a warning; if the embedded responder cannot start either, its
    // DnsSdError leaves this function.
    try {
      return std::make_unique<DaemonResponder>(options);
    } catch (const DnsSdError& e) {
      if (options.report)
        options.report(false, std::string(e.what()) + "; using the embedded responder");
    }
  }
  return std::make_unique<EmbeddedResponder>(options);
}

}  // namespace olv::platform

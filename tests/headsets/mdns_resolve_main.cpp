// mdns-resolve: browses for a DNS-SD service type on one adapter with a real multicast DNS query
// and prints what it finds, one JSON object per line, until the time is up:
//   {"event": "found"|"removed", "name": ...}
//   {"event": "resolved", "name", "host", "address", "port", "txt": [...]}
//   {"event": "address", "host", "address"}      (every A record of a resolved host)
// The mDNS tests run it inside a network namespace of their own, so its queries never leave it.
//
//   mdns-resolve --interface NAME --type _olvanta._tcp [--timeout-ms 20000]
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/rr.h>
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

// Shared by every callback through the userdata pointer. It keeps each handle the browse creates
// so main can free them after the loop; hosts_browsed allows one A-record browser per host name.
struct Resolver {
  AvahiServer* server = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::string type;
  AvahiSServiceBrowser* browser = nullptr;
  std::vector<AvahiSServiceResolver*> resolvers;
  std::vector<AvahiSRecordBrowser*> record_browsers;
  std::set<std::string> hosts_browsed;
};

// Flushes after every line so a process reading the pipe sees each event as it happens rather than
// when the buffer fills.
void emit(const nlohmann::json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// The buffer has the library's maximum address text size, and avahi_address_snprint writes the
// address's printable form into it.
std::string address_text(const AvahiAddress* a) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, a);
  return text;
}

// Events that carry no record, and records of any type but A, return at the first check. Any other
// event with an A record besides NEW is reported as "address_removed".
void on_address_record(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                       AvahiRecord* record, AvahiLookupResultFlags, void*) {
  if (!record || record->key->type != AVAHI_DNS_TYPE_A) return;
  // Builds an IPv4 AvahiAddress around the record's raw address so address_text can format it.
  AvahiAddress a{};
  a.proto = AVAHI_PROTO_INET;
  a.data.ipv4 = record->data.a.address;
  emit({{"event", event == AVAHI_BROWSER_NEW ? "address" : "address_removed"},
        {"host", record->key->name},
        {"address", address_text(&a)}});
}

void on_resolved(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char* host,
                 const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                 void* userdata) {
  auto* r = static_cast<Resolver*>(userdata);
  // Every resolver event other than FOUND becomes one "resolve_failed" line, with an empty name if
  // none was given.
  if (event != AVAHI_RESOLVER_FOUND) {
    emit({{"event", "resolve_failed"}, {"name", name ? name : ""}});
    return;
  }
  nlohmann::json txt_items = nlohmann::json::array();
  // Copies each TXT item by its stored size rather than reading up to a terminator.
  for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t))
    txt_items.push_back(std::string(reinterpret_cast<const char*>(avahi_string_list_get_text(t)),
                                    avahi_string_list_get_size(t)));
  emit({{"event", "resolved"},
        {"name", name},
        {"type", type},
        {"domain", domain},
        {"host", host},
        {"address", a ? address_text(a) : ""},
        {"port", port},
        {"txt", txt_items}});
  // insert(...).second is true only the first time a host is seen. Two services on one host
  // therefore start a single A-record browser, and each address prints once per event.
  if (r->hosts_browsed.insert(host).second) {
    AvahiKey* key = avahi_key_new(host, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
    r->record_browsers.push_back(
        avahi_s_record_browser_new(r->server, r->interface, AVAHI_PROTO_INET, key,
                                   static_cast<AvahiLookupFlags>(0), on_address_record, r));
    // The local key reference is dropped once the browser has been created with it.
    avahi_key_unref(key);
  }
}

void on_service(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                AvahiLookupResultFlags, void* userdata) {
  auto* r = static_cast<Resolver*>(userdata);
  // Each new service gets an IPv4-only resolver, kept so main can free it. Other browser events,
  // such as the end of the cached results, print nothing.
  if (event == AVAHI_BROWSER_NEW) {
    emit({{"event", "found"}, {"name", name}});
    r->resolvers.push_back(avahi_s_service_resolver_new(
        r->server, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
        static_cast<AvahiLookupFlags>(0), on_resolved, r));
  } else if (event == AVAHI_BROWSER_REMOVE) {
    emit({{"event", "removed"}, {"name", name}});
  } else if (event == AVAHI_BROWSER_FAILURE) {
    emit({{"event", "browse_failed"}});
  }
}

void on_server(AvahiServer* server, AvahiServerState state, void* userdata) {
  auto* r = static_cast<Resolver*>(userdata);
  // Browsing starts only once the server is RUNNING. The !r->browser check keeps a later return to
  // RUNNING from starting a second browser, and r->server is stored here because the other
  // callbacks need it.
  if (state == AVAHI_SERVER_RUNNING && !r->browser) {
    r->server = server;
    r->browser =
        avahi_s_service_browser_new(server, r->interface, AVAHI_PROTO_INET, r->type.c_str(),
                                    nullptr, static_cast<AvahiLookupFlags>(0), on_service, r);
    emit({{"event", "browsing"}});
  }
}

// Discards every library log message so stdout carries only the JSON lines.
void quiet(AvahiLogLevel, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  std::string interface_name;
  Resolver r;
  long timeout_ms = 20000;
  // Flags are read in pairs. Unknown flags are skipped along with their value, and a trailing flag
  // with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--interface")
      interface_name = argv[i + 1];
    else if (flag == "--type")
      r.type = argv[i + 1];
    else if (flag == "--timeout-ms")
      timeout_ms = std::atol(argv[i + 1]);
  }
  if (interface_name.empty() || r.type.empty()) {
    std::fprintf(stderr, "usage: mdns-resolve --interface NAME --type TYPE [--timeout-ms N]\n");
    return 2;
  }
  // if_nametoindex returns 0 for an unknown name, which the next check turns into exit code 2.
  r.interface = static_cast<AvahiIfIndex>(if_nametoindex(interface_name.c_str()));
  if (r.interface == 0) {
    std::fprintf(stderr, "mdns-resolve: no adapter named %s here\n", interface_name.c_str());
    return 2;
  }
  avahi_set_log_function(quiet);
  // The server is set up for IPv4 only, with every kind of publishing off and only the named
  // adapter allowed, so it only listens and queries.
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.disable_publishing = 1;
  config.allow_interfaces = avahi_string_list_add(nullptr, interface_name.c_str());
  int error = 0;
  AvahiServer* server =
      avahi_server_new(avahi_simple_poll_get(poll), &config, on_server, &r, &error);
  avahi_server_config_free(&config);
  if (!server) {
    std::fprintf(stderr, "mdns-resolve: %s\n", avahi_strerror(error));
    return 1;
  }
  // With "--timeout-ms abc", atol gives 0, the deadline is now, and the loop never runs. Otherwise
  // each iteration waits up to 100 ms, and a nonzero return ends the loop early.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline)
    if (avahi_simple_poll_iterate(poll, 100) != 0) break;
  // Handles are freed before the server that owns them, and the poll goes last. The null checks
  // skip any creation that returned null.
  for (auto* b : r.record_browsers)
    if (b) avahi_s_record_browser_free(b);
  for (auto* s : r.resolvers)
    if (s) avahi_s_service_resolver_free(s);
  if (r.browser) avahi_s_service_browser_free(r.browser);
  avahi_server_free(server);
  avahi_simple_poll_free(poll);
  return 0;
}

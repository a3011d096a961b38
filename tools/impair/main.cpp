// impair: a UDP relay that loses, duplicates, reorders, damages and delays datagrams between
// clients and one server, for testing the transfer engines over a bad network on loopback; or,
// with --ip, the same path between two network namespaces, for TCP beside our UDP.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "ip_link.hpp"
#include "options.hpp"
#include "relay.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace {

// The IP-level relay: its namespaces exist from its first line to its last.
int run_ip_level(impair::Options& options) {
  if (options.namespace_prefix.empty()) {
    options.namespace_prefix = "impair" + std::to_string(::getpid());
  }
  try {
    upload::interrupt::arm({SIGINT, SIGTERM});
    impair::IpLink link(options);
    std::printf("impair: semilla %llu\n", static_cast<unsigned long long>(options.seed));
    std::printf("impair: espacios de red %s (%s) y %s (%s)\n",
                link.namespaces().near.name().c_str(), impair::NEAR_ADDRESS,
                link.namespaces().far.name().c_str(), impair::FAR_ADDRESS);
    std::fflush(stdout);
    link.run();
    for (impair::Direction d : impair::DIRECTIONS) {
      std::printf("%s\n", link.counters(d).line(d).c_str());
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impair: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  impair::Options options;
  try {
    options = impair::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const impair::UsageError& e) {
    std::fprintf(stderr, "impair: %s\n(impair --help muestra las opciones)\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(impair::usage().c_str(), stdout);
    return 0;
  }
  if (!options.seed_given) {
    std::random_device entropy;
    options.seed = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
  }

  if (options.ip_level) return run_ip_level(options);
  try {
    upload::interrupt::arm({SIGINT, SIGTERM});
    impair::Relay relay(options);
    // The seed goes first so that any run, even a failed one, can be replayed.
    std::printf("impair: semilla %llu\n", static_cast<unsigned long long>(options.seed));
    std::printf("impair: escuchando en 127.0.0.1:%u\n", static_cast<unsigned>(relay.listen_port()));
    std::fflush(stdout);
    relay.run();
    for (impair::Direction d : impair::DIRECTIONS) {
      std::printf("%s\n", relay.counters(d).line(d).c_str());
    }
    for (const auto& client : relay.client_counts()) {
      for (impair::Direction d : impair::DIRECTIONS) {
        std::printf("impair: client %s %s %s\n", client.address.to_string().c_str(),
                    impair::direction_name(d),
                    client.counters[static_cast<std::size_t>(d)].fields().c_str());
      }
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impair: %s\n", e.what());
    return 1;
  }
  return 0;
}

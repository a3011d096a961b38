// The relay's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_model.hpp"
#include "net/endpoint.hpp"

namespace impair {

struct Options {
  std::uint16_t listen_port = 0;  // 0: any free port
  upload::Endpoint target;
  std::uint64_t seed = 0;
  bool seed_given = false;
  FaultSpec up;
  FaultSpec down;
  bool detectable_only = false;  // damage only in ways the protocol's checksum notices
  double duration = 0.0;         // seconds before the relay stops by itself; 0: never
  double idle = 0.0;             // seconds without any datagram before it stops; 0: never
  std::size_t max_held = 4096;   // datagrams waiting in the delay line or held back, at most
  // Sources served at once, each through a socket of its own; later ones are turned away.
  std::size_t max_clients = 16;
  // Replies accepted from any port of the target's host, and the client's datagrams sent on to
  // the port of the latest one: a TFTP server answers from a new port for each transfer.
  bool follow_port = false;
  // IP level (--ip): the path between two network namespaces of its own, "{prefix}-a" and
  // "{prefix}-b", for TCP as well as UDP; no target, no listening port.
  bool ip_level = false;
  std::string namespace_prefix;  // --name; by default "impair{pid}"
  bool help = false;
};

// A command line that cannot be used; the text says why, in the user's language.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments that follow the program's name. Every fault option exists in three
// forms: --X for both directions, --up-X and --down-X for one; a later option overrides an
// earlier one for the directions it names. Values come as the next argument or after "=".
// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

// The help text.
std::string usage();

}  // namespace impair

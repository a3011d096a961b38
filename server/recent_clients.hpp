// Clients whose transfer completed a short while ago. A sender whose first FIN went
// unacknowledged repeats it; the transfer's engine has returned by then, so the server answers
// from this table, and the sender's close ends at once instead of after all its attempts.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_map>

#include "endpoint.hpp"

namespace upload::server {

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{a.ip} << 16) | a.port);
  }
};

class RecentClients {
 public:
  static constexpr double DEFAULT_TTL = 30.0;
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;

  explicit RecentClients(double ttl = DEFAULT_TTL, std::size_t capacity = DEFAULT_CAPACITY);

  // Records `client` as finished at `now` (seconds). At capacity the oldest entry goes first.
  void add(const SocketAddress& client, double now);
  // True when `client` finished less than the time to live before `now`.
  bool contains(const SocketAddress& client, double now);
  void remove(const SocketAddress& client);
  std::size_t size() const noexcept { return expiry_.size(); }

 private:
  void prune(double now);

  double ttl_;
  std::size_t capacity_;
  std::unordered_map<SocketAddress, double, SocketAddressHash> expiry_;
  // In order of insertion, which is the order of expiry since the time to live is fixed. An
  // entry whose client was added again later (or removed) no longer matches the map and is
  // skipped when it reaches the front.
  std::deque<std::pair<SocketAddress, double>> order_;
};

}  // namespace upload::server

// Clients whose transfer ended a short while ago, with the answer their FIN got (or would have
// got). A sender whose answer was lost repeats its FIN; the transfer's engine has returned by
// then, so the server answers from this table: the confirmation, or the ERROR of a transfer
// that failed, so that a refusal found near the end still reaches the sender.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

#include "engines/sealed_link.hpp"
#include "net/endpoint.hpp"
#include "wire/packet.hpp"

namespace upload::server {

class RecentClients {
 public:
  static constexpr double DEFAULT_TTL = 30.0;
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;

  explicit RecentClients(double ttl = DEFAULT_TTL, std::size_t capacity = DEFAULT_CAPACITY);

  // Records `client` as finished at `now` (seconds), answering a repeated FIN with `answer`,
  // sealed through `sealed` when the transfer was. At capacity the oldest entry goes first.
  void add(const SocketAddress& client, double now, Bytes answer = {},
           std::shared_ptr<SealedTransfer> sealed = nullptr);
  // The answer for `client` when it finished less than the time to live before `now`.
  const Bytes* answer(const SocketAddress& client, double now);
  // The sealed session of `client`'s transfer, when it was sealed and is still remembered.
  SealedTransfer* sealed(const SocketAddress& client, double now);
  bool contains(const SocketAddress& client, double now) { return answer(client, now) != nullptr; }
  void remove(const SocketAddress& client);
  std::size_t size() const noexcept { return expiry_.size(); }

 private:
  void prune(double now);

  double ttl_;
  std::size_t capacity_;
  struct Entry {
    double expiry;
    Bytes answer;
    std::shared_ptr<SealedTransfer> sealed;
  };
  std::unordered_map<SocketAddress, Entry, SocketAddressHash> expiry_;
  // In order of insertion, which is the order of expiry since the time to live is fixed. An
  // entry whose client was added again later (or removed) no longer matches the map and is
  // skipped when it reaches the front.
  std::deque<std::pair<SocketAddress, double>> order_;
};

}  // namespace upload::server

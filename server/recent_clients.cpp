/*
 * Keeps the answers in a map for lookup and a queue of client and expiry pairs for dropping the
 * oldest. Lookups and additions first prune what has expired; remove() touches only the map and
 * leaves the queue's pair to be discarded later.
 */
#include "recent_clients.hpp"

#include <algorithm>

namespace upload::server {

RecentClients::RecentClients(double ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(std::max<std::size_t>(capacity, 1)) {}

void RecentClients::add(const SocketAddress& client, double now, Bytes answer,
                        std::shared_ptr<SealedTransfer> sealed) {
  prune(now);
  // The queue also holds the dead entries of clients added again or removed; bounding it too
  // keeps memory bounded whatever the pattern of adds and removes.
  while ((expiry_.size() >= capacity_ || order_.size() >= 2 * capacity_) && !order_.empty()) {
    const auto [oldest, at] = order_.front();
    order_.pop_front();
    const auto it = expiry_.find(oldest);
    // Added at 0 and again at 10 with a life of 30, a client has pairs for 30 and 40 but one map
    // entry, at 40, which the older pair must not erase.
    if (it != expiry_.end() && it->second.expiry == at) expiry_.erase(it);
  }
  expiry_[client] = {now + ttl_, std::move(answer), std::move(sealed)};
  order_.emplace_back(client, now + ttl_);
}

SealedTransfer* RecentClients::sealed(const SocketAddress& client, double now) {
  if (answer(client, now) == nullptr) return nullptr;
  // answer() has just pruned and found the client, so this lookup cannot miss.
  return expiry_.find(client)->second.sealed.get();
}

const Bytes* RecentClients::answer(const SocketAddress& client, double now) {
  prune(now);
  const auto it = expiry_.find(client);
  return it == expiry_.end() ? nullptr : &it->second.answer;
}

void RecentClients::remove(const SocketAddress& client) { expiry_.erase(client); }

void RecentClients::prune(double now) {
  while (!order_.empty() && order_.front().second <= now) {
    const auto it = expiry_.find(order_.front().first);
    if (it != expiry_.end() && it->second.expiry == order_.front().second) expiry_.erase(it);
    order_.pop_front();
  }
}

}  // namespace upload::server

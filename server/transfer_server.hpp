// The server's core: one listening UDP socket, a dispatcher that handles what arrives there
// (handshakes, and anything from a client without a transfer), and one worker thread per
// accepted transfer, which runs the chosen engine's receive_file on a socket of its own connected
// to the client (ClientChannel), or, when the system refuses that socket, fed from that
// client's queue by the dispatcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client_queue.hpp"
#include "dispatcher_inbox.hpp"
#include "endpoint.hpp"
#include "handshake_request.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "recent_clients.hpp"
#include "refusal_policy.hpp"
#include "storage.hpp"
#include "udp_socket.hpp"

namespace upload::server {

inline constexpr log::Logger SERVER_LOG("SERVER");

// How long an accepted transfer waits for its client's first DATA packet. A handshake alone
// costs the server a slot among max_transfers, a thread and a socket for this long and no
// longer, whatever else its sender sends meanwhile; after the first DATA, the receiving half's
// RECEIVER_WAIT applies, restarted only by what it acknowledges.
inline constexpr double FIRST_DATA_WAIT = 3.0;

struct ServerConfig {
  std::size_t max_transfers = 64;
  // Transfers at once from one IPv4 address, whatever their ports.
  std::size_t max_per_source = 16;
  double first_data_wait = FIRST_DATA_WAIT;
  bool verbose = false;  // the engines' trace
  std::size_t queue_capacity = ClientQueue::DEFAULT_CAPACITY;
  double finished_ttl = RecentClients::DEFAULT_TTL;
};

// What the server did over its life.
struct ServerSummary {
  std::uint64_t accepted = 0;    // transfers started
  std::uint64_t completed = 0;   // published under their final name
  std::uint64_t incomplete = 0;  // ended otherwise; their temporary file removed
  std::uint64_t refused = 0;     // handshakes answered with an ERROR packet
  std::uint64_t dropped = 0;     // datagrams that belonged to no transfer
  std::uint64_t overflowed = 0;  // datagrams lost to a full client queue (a transfer with a
                                 // socket of its own loses them in the system, uncounted)
};

class TransferServer {
 public:
  // `sock` is bound already; both it and `storage` must outlive the server. The server lets
  // its port be shared (SO_REUSEPORT) by the sockets of its own transfers.
  TransferServer(UdpSocket& sock, Storage& storage, ServerConfig config);
  // Stops every transfer still running and joins its worker.
  ~TransferServer();
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  // Receives and routes datagrams until an armed signal cuts the socket's wait short
  // (upload::Interrupted), then stops every transfer and returns once all workers have ended.
  // Throws SocketError when the socket keeps failing; the transfers are stopped first.
  void run();

  // Stops every running transfer (its engine gets Interrupted from the receive hook, its
  // temporary file is removed) and joins the workers.
  void stop_all();

  ServerSummary summary() const;

 private:
  struct Transfer;
  using TransferMap =
      std::unordered_map<SocketAddress, std::unique_ptr<Transfer>, SocketAddressHash>;

  void route(const Datagram& d);
  void route_forwarded();
  void on_handshake(const Datagram& d, const PacketView& p);
  void on_repeated_handshake(const Transfer& t, const Datagram& d, const PacketView& p);
  Datagram receive_for(Transfer& t, double timeout);
  void start_transfer(const SocketAddress& client, std::size_t request_size,
                      HandshakeRequest request, std::unique_ptr<BaseProtocol> engine);
  void run_transfer(Transfer& t) noexcept;
  void reap_finished();
  TransferMap::iterator reap(TransferMap::iterator it);
  void repeat_answer(const Datagram& d, const Bytes& answer);
  void drop(const Datagram& d, const char* why);
  void send(const SocketAddress& to, ByteView packet);
  // `request_size`: the bytes of the datagram refused, which bound the reply's.
  void refuse(const SocketAddress& to, std::size_t request_size, std::string_view text);
  // The refusal of a full server: no text built, no line of its own, a reply made in advance.
  void refuse_full(const SocketAddress& to, std::size_t request_size);
  void log_refusal_summaries(bool all);

  UdpSocket& sock_;
  std::optional<SocketAddress> listen_address_;  // none: transfers are fed through queues
  Storage& storage_;
  ServerConfig config_;
  TransferMap transfers_;                            // touched by the dispatcher only
  std::unordered_set<std::string> receiving_names_;  // the names of transfers_, likewise
  RecentClients recent_;
  Datagram incoming_;
  const Bytes handshake_ack_;
  const std::string full_text_;     // a full server's refusal, and its ERROR packets: whole
  const Bytes full_reply_;          // and in its generic form, for requests too short for the
  const Bytes full_generic_reply_;  // whole one
  bool full_announced_ = false;     // the one line of a full spell is written
  std::unordered_map<std::uint32_t, std::size_t> per_source_;  // transfers_ by IPv4 address
  DispatcherInbox inbox_;                                      // from the transfers' sockets
  std::vector<Datagram> forwarded_;
  std::mutex refusal_mutex_;  // a worker refuses a repeated handshake on its own socket
  RefusalPolicy refusals_;

  // Written by the workers.
  std::atomic<std::size_t> finished_pending_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> incomplete_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> overflowed_{0};
};

}  // namespace upload::server

// The server's core: one listening UDP socket, a dispatcher on the thread that calls run(), which
// handles what arrives there (handshakes, and anything from a client without a transfer), and a
// fixed set of event loops (TransferLoop) that run the accepted transfers. Each transfer is the
// chosen engine's receiving machine, assigned to the least loaded loop, fed from a socket of its
// own connected to the client (ClientChannel), or, when the system refuses that socket, from a
// queue the dispatcher fills. The number of threads does not grow with the transfers.
//
// Ownership: the dispatcher owns the map of transfers, creates each one and destroys it once
// its loop has flagged it finished; the loop owns the machine, the sink and the socket from the
// adoption to that flag. They share nothing else but the atomic counters and the refusal policy
// (under its lock).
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
#include "handshake_request.hpp"
#include "net/address_block.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "partial_store.hpp"
#include "recent_clients.hpp"
#include "refusal_policy.hpp"
#include "seal/acceptance_token.hpp"
#include "seal/secret.hpp"
#include "seal/secret_key.hpp"
#include "storage.hpp"
#include "support/log.hpp"
#include "transfer.hpp"
#include "transfer_loop.hpp"
#include "window_budget.hpp"
#include "wire/packet.hpp"

namespace upload::server {

inline constexpr log::Logger SERVER_LOG("SERVER");

// How long an accepted transfer waits for its client's first DATA packet. A handshake alone
// costs the server a slot among max_transfers, a machine and a socket for this long and no
// longer, whatever else its sender sends meanwhile; after the first DATA, the receiving half's
// RECEIVER_WAIT applies, restarted only by what it acknowledges.
inline constexpr double FIRST_DATA_WAIT = 3.0;

// How long a client goes on repeating its handshake when the answers are lost (five attempts,
// two seconds apart). Each repetition is the client still starting, and renews the wait for its
// first DATA, but only within this span of the acceptance: a slot is never held for free.
inline constexpr double HANDSHAKE_SPAN = 10.0;

struct ServerConfig {
  std::size_t max_transfers = 64;
  // Transfers at once from one IPv4 address or IPv6 /64 (AddressBlock), whatever their ports.
  std::size_t max_per_source = 16;
  double first_data_wait = FIRST_DATA_WAIT;
  bool verbose = false;  // the engines' trace
  std::size_t queue_capacity = ClientQueue::DEFAULT_CAPACITY;
  double finished_ttl = RecentClients::DEFAULT_TTL;
  // Event loops that run the transfers; 0: one per hardware thread (at least 1).
  unsigned loop_threads = 0;
  // Each transfer gets a socket of its own (sharing the port, connected to its client); false:
  // every transfer's datagrams pass through the dispatcher and its queue, as they do when the
  // system refuses those sockets.
  bool transfer_sockets = true;
  // What the receive windows of all transfers may hold together (bytes): the windows offered
  // to verifying clients of selective repeat come out of it.
  std::size_t window_memory = DEFAULT_WINDOW_MEMORY;
  // What the server keeps of transfers that ended without their FIN, for their clients to
  // continue; with neither time nor space, it offers no continuation.
  PartialSettings partials;
  // Which names may be stored, by whether they are taken: judged at the handshake (plain or
  // continuation) and again at the publication, when the directory may have changed.
  OverwritePolicy overwrite = OverwritePolicy::any;
  // The secret shared with the clients: a handshake without its mark is refused, and only a
  // client whose request to seal proves it gets a transfer (nothing is kept before that).
  std::shared_ptr<const SecretKey> key;
};

// The loops a configuration asks for: `loop_threads`, or one per hardware thread.
unsigned loop_count(const ServerConfig& config) noexcept;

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

class TransferServer : private TransferLoop::Host {
 public:
  // `sock` is bound already; both it and `storage` must outlive the server. The server lets
  // its port be shared (SO_REUSEPORT) by the sockets of its own transfers. Starts the loops'
  // threads; throws SocketError or std::system_error when the system refuses them.
  TransferServer(UdpSocket& sock, Storage& storage, const ServerConfig& config);
  // stop_all().
  ~TransferServer();
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  // Receives and routes datagrams until an armed signal cuts the socket's wait short
  // (upload::Interrupted), then stops every transfer and returns once all loops have ended.
  // Throws SocketError when the socket keeps failing; the transfers are stopped first. Called
  // once: after it (or stop_all()) the loops are gone, and no transfer accepted later would run.
  void run();

  // Stops every running transfer (logged as stopped, its temporary file removed) and joins the
  // loops, each within the handling of one batch of datagrams. The dispatcher's thread only.
  void stop_all();

  ServerSummary summary() const;

 private:
  using TransferMap =
      std::unordered_map<SocketAddress, std::unique_ptr<Transfer>, SocketAddressHash>;

  // What a handshake asks, once every check that needs no state has passed.
  struct Admission {
    HandshakeRequest request;
    EngineKind engine{};
    std::optional<ContinueRequest> continuation;
    // The open transfer that a continuation of the same source takes over.
    Transfer* holder = nullptr;
  };

  void route(const Datagram& d);
  void route_forwarded();
  void on_handshake(const Datagram& d, const PacketView& p);
  // The checks of a handshake's `payload` from `client` (`keyed`: marked as from a client with
  // the key) that need no state: the admission, or nothing when the client has been refused.
  std::optional<Admission> admit(const SocketAddress& client, std::size_t request_size,
                                 ByteView payload, bool keyed);
  // Starts the admitted transfer, or the takeover it asks for; sealed with `seal_request`, the
  // request to seal that proved the client's key, when there is one.
  void commit(const SocketAddress& client, std::size_t request_size, Admission admission,
              std::optional<Bytes> seal_request);
  // The acceptance of a server with a key, which keeps nothing of the handshake.
  void accept_statelessly(const Datagram& d, ByteView request, bool continuation);
  Bytes stateless_acceptance(bool continuation, const Nonce& token) const;
  // A request to seal from a client without a transfer, at a server with a key.
  void on_seal_commit(const Datagram& d, const PacketView& p, double now);
  void seal_committed(Transfer& t, Bytes seal_request);
  // `renew`: on the transfer's loop, where its machine may be touched.
  void on_repeated_handshake(Transfer& t, const Datagram& d, const PacketView& p, bool renew);
  // A continuation from the client of `t`, which it opened with a plain handshake; on its loop.
  void on_continuation(Transfer& t, const Datagram& d, const ContinueRequest& continuation);
  // A request to seal `t` (the Noise handshake's first message) from its client; on its loop.
  void on_seal_request(Transfer& t, const Datagram& d, const PacketView& p);
  // A sealed datagram from a client whose sealed transfer ended, which `answer` answered.
  void answer_sealed(SealedTransfer& sealed, const Datagram& d, const Bytes& answer);
  // `packet` to the client of `t`, sealed when the transfer is.
  void send_to_client(Transfer& t, const Bytes& packet);
  void send_sealed(SealedTransfer& sealed, const SocketAddress& to, const Bytes& packet);
  // `declared`: the client continues an interrupted upload of that whole source (from byte 0,
  // taking nothing kept of the name, with `from_start`).
  void start_transfer(const SocketAddress& client, std::size_t request_size,
                      HandshakeRequest request, EngineKind engine,
                      const std::optional<FileClaim>& declared = std::nullopt,
                      std::optional<Bytes> seal_request = std::nullopt, bool from_start = false);
  // The lock on `name` for a transfer about to start. Nothing with `refused` set when the client
  // has been refused (another server receives the name, or the lock cannot be taken); nothing
  // alone when the directory cannot take the lock's file, nor then the transfer's own.
  std::optional<NameLock> lock_name(const SocketAddress& client, std::size_t request_size,
                                    const std::string& name, bool& refused);
  // Takes up the partial of `whole`, if there is one, for `t` (removes it, `from_start`), and
  // sets its acceptance. By whoever runs the machine. Returns the line that says where it
  // continues.
  std::string continue_transfer(Transfer& t, const FileClaim& whole, bool from_start);
  // A continuation of the same source as `holder`, still open: the holder is ended, keeping
  // what it received, and the continuation starts once it has.
  void take_over(Transfer& holder, const SocketAddress& client, std::size_t request_size,
                 ContinueRequest continuation, EngineKind engine,
                 std::optional<Bytes> seal_request);
  void start_takeovers();
  TransferLoop& least_loaded() const;
  // TransferLoop::Host, on a loop's thread.
  bool screen(Transfer& t, const Datagram& d) override;
  void on_end(Transfer& t, const TransferLoop::Ending& ending) noexcept override;
  void keep_or_discard(Transfer& t, Outcome outcome, const TransferLoop::Ending& ending) noexcept;
  void reap_finished();
  TransferMap::iterator reap(TransferMap::iterator it);
  void repeat_answer(const Datagram& d, const Bytes& answer);
  void answer_stray(const Datagram& d, double now);
  void drop(const Datagram& d, const char* why);
  void send(const SocketAddress& to, ByteView packet);
  // `request_size`: the bytes of the datagram refused, which bound the reply's.
  // `continuable`: the ERROR carries the mark of a name that a continuation may take over.
  void refuse(const SocketAddress& to, std::size_t request_size, std::string_view text,
              bool continuable = false);
  // The refusal of a full server: no text built, no line of its own, a reply made in advance.
  void refuse_full(const SocketAddress& to, std::size_t request_size);
  void log_refusal_summaries(bool all);

  UdpSocket& sock_;
  std::optional<SocketAddress> listen_address_;  // none: transfers are fed through queues
  Storage& storage_;
  ServerConfig config_;
  PartialStore partials_;
  // Before the transfers, whose receiving halves give back to it what they held when they go.
  WindowBudget windows_;
  TransferMap transfers_;  // touched by the dispatcher only
  // The names of transfers_, likewise, each with its transfer.
  std::unordered_map<std::string, Transfer*> receiving_names_;
  // Continuations waiting for the transfer they take over to end.
  struct Takeover {
    SocketAddress client;
    std::size_t request_size = 0;
    ContinueRequest continuation;
    EngineKind engine{};
    double asked = 0.0;
    std::optional<Bytes> seal_request;  // the one that proved the client's key
  };
  std::vector<Takeover> takeovers_;

  RecentClients recent_;
  Datagram incoming_;
  const Bytes handshake_ack_;       // for a stop-and-wait transfer: no window to offer
  const std::string full_text_;     // a full server's refusal, and its ERROR packets: whole
  const Bytes full_reply_;          // and in its generic form, for requests too short for the
  const Bytes full_generic_reply_;  // whole one
  // The pre-shared key of sealed transfers, from the server's key file, when it has one.
  const std::optional<seal::Key> psk_;
  // The tokens of a keyed server's stateless acceptances.
  seal::AcceptanceTokens tokens_;
  bool full_announced_ = false;  // the one line of a full spell is written
  // transfers_ by IPv4 address or IPv6 /64
  std::unordered_map<AddressBlock, std::size_t, AddressBlockHash> per_source_;
  DispatcherInbox inbox_;  // from the transfers' sockets
  std::vector<Datagram> forwarded_;
  std::mutex refusal_mutex_;  // a loop refuses a repeated handshake on a transfer's socket
  RefusalPolicy refusals_;
  std::uint64_t next_id_ = 1;

  // Written by the loops.
  std::atomic<std::size_t> finished_pending_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> incomplete_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> overflowed_{0};

  // Declared last, so that their threads end before anything they use goes.
  std::vector<std::unique_ptr<TransferLoop>> loops_;
};

}  // namespace upload::server

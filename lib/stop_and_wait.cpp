#include "stop_and_wait.hpp"

#include <array>
#include <functional>
#include <string>

#include "errors.hpp"
#include "sequence.hpp"

namespace upload {
namespace {

const log::Logger kLogger("STOPANDWAIT");

// How far behind the expected number a 16-bit copy may be and still get its ACK again: one
// packet is in flight, so any copy is of a packet accepted a moment ago.
constexpr std::uint32_t REACK_WINDOW = 16;

// The last payloads accepted, by their one-bit number. With one bit, a late copy of an older
// packet looks like the repeat of the last one; a copy of any packet still remembered here is
// harmless, while an apparent repeat unlike every payload accepted under its number means the
// two ends have lost step (a stale ACK let the sender move on, or a held copy was taken for new
// data). Remembering a few rather than one keeps late copies from raising false alarms.
class RecentPayloads {
 public:
  void remember(int seq, ByteView payload) {
    entries_[next_] = {true, seq, payload.size(), hash(payload)};
    next_ = (next_ + 1) % entries_.size();
  }
  // True when payloads were accepted under `seq` and `payload` is none of those remembered.
  bool contradicts(int seq, ByteView payload) const {
    bool seen = false;
    const std::size_t h = hash(payload);
    for (const Entry& e : entries_) {
      if (!e.used || e.seq != seq) continue;
      seen = true;
      if (e.size == payload.size() && e.hash == h) return false;
    }
    return seen;
  }

 private:
  struct Entry {
    bool used = false;
    int seq = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
  };
  static std::size_t hash(ByteView payload) {
    return std::hash<std::string_view>{}(as_text(payload));
  }
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

}  // namespace

StopAndWait::StopAndWait(bool verbose)
    : EngineBase(verbose, kLogger, "Nuevo RTO adaptativo: %.3fs (RTT=%.3fs)") {}

void StopAndWait::send_file(const std::string& filepath, const std::string& /*filename*/,
                            const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks,
                            const RecvHook& recvfrom_fn, ProgressObserver* observer) {
  send_report_ = {};
  ChunkList read;
  if (chunks == nullptr) read = ChunkList::open_file(filepath);
  const ChunkList& list = chunks != nullptr ? *chunks : read;
  const std::size_t total = list.size();
  _log("Archivo dividido en %zu chunks de hasta %zu bytes", total, MAX_PACKET_SIZE);

  const SocketAddress peer = resolve(destination);
  const bool verified = verify_with_receiver;
  std::optional<ClaimCheck> digest;
  if (verified) digest.emplace();
  const TransferStats at_start = stats_;
  const std::uint64_t total_bytes = list.total_bytes();
  std::uint64_t acked_bytes = 0;
  _report(observer, acked_bytes, total_bytes, at_start);
  for (std::size_t i = 0; i < total; ++i) {
    // One bit with a receiver that follows the basic protocol; the packet's index, modulo 2^16,
    // with one that verifies, so that a stale ACK can no longer pass for a fresh one.
    const int seq_num = verified ? static_cast<int>(wire_number(i)) : static_cast<int>(i % 2);
    const ByteView payload = list[i].payload;
    const Header header =
        encode_data_header(static_cast<std::uint64_t>(seq_num), verified, payload);
    int retries = 0;
    bool delivered = false;
    bool first = true;
    // Anything that arrived before the first transmission answers an earlier one.
    _discard_queued(sock, recvfrom_fn);
    while (!delivered) {
      _log("Paquete enviado seq: %d | chunk %zu/%zu | size: %zu bytes", seq_num, i + 1, total,
           payload.size());
      const double send_time = _now();
      sock.send_to(peer, header, payload);
      ++stats_.data_packets_sent;
      if (first) {
        // Hashed while the packet is on its way rather than in a pass before the transfer.
        if (digest) digest->add(payload);
      } else {
        ++stats_.resends;
        _report(observer, acked_bytes, total_bytes, at_start);
      }
      first = false;

      // Anything but the awaited ACK is dropped and the wait goes on to this transmission's
      // deadline: resending on a stale or stray reply would double every later packet.
      const double deadline = send_time + _timeout;
      for (;;) {
        Datagram d;
        try {
          d = _recv_from(sock, peer, deadline, recvfrom_fn);
        } catch (const SocketError&) {
          ++retries;
          _log("Timeout esperando ACK seq: %d, reintentando... (intento %d/%d)", seq_num, retries,
               MAX_RETRIES);
          if (retries >= MAX_RETRIES) {
            throw DeliveryError("No se pudo entregar el paquete seq: " + std::to_string(seq_num) +
                                " tras " + std::to_string(MAX_RETRIES) + " intentos");
          }
          break;
        }
        const auto reply = parse_packet_view(d.bytes());
        if (!reply) {
          ++stats_.dropped_corrupt;
          continue;
        }
        _throw_if_refused(*reply);
        if (is_ack(*reply) && reply->ack == seq_num) {
          _log("ACK recibido seq: %d", seq_num);
          ++stats_.acks_accepted;
          // Measured from the latest transmission, even if the ACK answers an earlier one.
          _update_rto(_now() - send_time);
          acked_bytes += payload.size();
          _report(observer, acked_bytes, total_bytes, at_start);
          delivered = true;
          break;
        }
        ++stats_.dropped_unexpected;
      }
    }
  }
  if (digest) send_report_.claim = digest->result();
  _fin_close(sock, peer, recvfrom_fn, send_report_.claim);
}

ReceiveOutcome StopAndWait::receive_into(ReceiveSink& sink, UdpSocket& sock,
                                         const Endpoint& sender_addr, const RecvHook& recvfrom_fn) {
  failure_reason_.clear();
  const SocketAddress sender = resolve(sender_addr);
  // The sender's numbering, told by the mark of its first DATA packet: one bit, or 16 bits from
  // a sender that verifies. A packet marked the other way afterwards is not this transfer's.
  enum class Numbering { unknown, one_bit, sixteen_bit };
  Numbering numbering = Numbering::unknown;
  RecentPayloads recent;
  std::uint16_t expected_seq = 0;
  // Only what this half acknowledges restarts the wait: strays from other sources, corrupt
  // datagrams and out-of-range numbers from the sender cannot keep a dead transfer alive.
  double deadline = _now() + first_data_wait;
  const auto ack = [&](std::uint16_t number) {
    sock.send_to(sender, encode_header(0, number, FLAG_ACK, {}));
    deadline = _now() + RECEIVER_WAIT;
  };
  const auto refuse = [&](const std::string& reason) {
    _refuse_transfer(sock, sender, reason);
    return ReceiveOutcome::rejected;
  };
  for (;;) {
    Datagram d;
    try {
      d = _recv_from(sock, sender, deadline, recvfrom_fn);
    } catch (const ReceiveTimeout&) {
      logger().error("Timeout esperando datos del emisor");
      failure_reason_ = "el emisor dejó de enviar datos";
      return ReceiveOutcome::timed_out;
    } catch (const SocketError& e) {
      logger().error("Timeout esperando datos del emisor");
      failure_reason_ = e.what();
      return ReceiveOutcome::failed;
    }
    const auto packet = parse_packet_view(d.bytes());
    if (!packet) {
      ++stats_.dropped_corrupt;
      _log("Paquete corrupto descartado");
      continue;
    }
    // FIN before DATA: a packet with both flags ends the transfer and its payload is dropped.
    if (is_fin(*packet)) {
      _log("FIN recibido - transferencia completa");
      try {
        _finish_receive(sink, sock, sender, *packet, numbering == Numbering::sixteen_bit,
                        FIN_ACK_NUMBER);
      } catch (const TransferRejected& e) {
        return refuse(e.what());
      } catch (const FileError& e) {
        refuse(e.what());
        throw;
      }
      return ReceiveOutcome::completed;
    }
    if (!is_data(*packet)) {
      ++stats_.dropped_unexpected;
      continue;
    }
    const bool marked = is_verified_data(*packet);
    if (numbering == Numbering::unknown) {
      numbering = marked ? Numbering::sixteen_bit : Numbering::one_bit;
    } else if (marked != (numbering == Numbering::sixteen_bit)) {
      ++stats_.dropped_unexpected;
      continue;
    }
    const bool one_bit = numbering == Numbering::one_bit;
    const std::uint16_t seq = packet->seq;
    if (seq == expected_seq) {
      try {
        sink.write(packet->payload);
      } catch (const TransferRejected& e) {
        return refuse(e.what());
      } catch (const FileError& e) {
        refuse(e.what());
        throw;
      }
      _log("Datos recibidos seq: %d | size: %zu bytes", int{seq}, packet->payload.size());
      ack(expected_seq);
      if (one_bit) {
        recent.remember(seq, packet->payload);
        expected_seq = static_cast<std::uint16_t>(1 - expected_seq);
      } else {
        expected_seq = next_wire_number(expected_seq);
      }
    } else if (one_bit) {
      if (recent.contradicts(seq, packet->payload)) {
        _log("Emisor desincronizado: el paquete seq: %d repetido trae otros datos", int{seq});
        return refuse("los extremos perdieron el paso: un paquete repetido seq: " +
                      std::to_string(seq) + " trae otros datos");
      }
      // Our ACK of the previous packet was lost (or the sender started on the wrong number):
      // acknowledge what was accepted last so that the sender can move on.
      _log("Paquete duplicado seq: %d (esperado: %d) - re-ACK", int{seq}, expected_seq);
      ack(static_cast<std::uint16_t>(1 - expected_seq));
    } else if (const std::uint32_t behind = seq_distance(expected_seq, seq);
               behind >= 1 && behind <= REACK_WINDOW) {
      _log("Paquete duplicado seq: %d (esperado: %d) - re-ACK", int{seq}, expected_seq);
      ack(seq);
    } else {
      ++stats_.dropped_unexpected;
    }
  }
}

}  // namespace upload

#include "selective_repeat.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "errors.hpp"
#include "output_file.hpp"
#include "sequence.hpp"

namespace upload {
namespace {

const log::Logger kLogger("SELECTIVEREPEAT");

using Index = std::uint64_t;

unsigned long long ull(Index i) { return static_cast<unsigned long long>(i); }

// Indices in flight span at most WINDOW_SIZE consecutive values, and so do the wire numbers a
// receiver holds (65536 is a multiple of WINDOW_SIZE), so the remainder names each one's slot
// without collisions.
constexpr std::size_t slot(Index i) { return static_cast<std::size_t>(i % WINDOW_SIZE); }

// Timer state of the sender's window, by slot. Valid for the indices from base to next_seq - 1.
struct SendWindow {
  std::array<double, WINDOW_SIZE> send_time{};
  std::array<int, WINDOW_SIZE> resends{};
  std::array<bool, WINDOW_SIZE> acked{};
};

// Payloads that arrived ahead of a gap, by slot. A received payload is at most MAX_PAYLOAD
// bytes, because a receive reads at most MAX_PACKET_SIZE.
struct ReceiveWindow {
  std::array<std::array<std::byte, MAX_PAYLOAD>, WINDOW_SIZE> payload;
  std::array<std::size_t, WINDOW_SIZE> size{};
  std::array<bool, WINDOW_SIZE> present{};
};

}  // namespace

SelectiveRepeat::SelectiveRepeat(bool verbose)
    : EngineBase(verbose, kLogger, "Nuevo RTO: %.3fs (RTT=%.3fs)") {}

bool SelectiveRepeat::_in_window(std::uint64_t seq, std::uint64_t base,
                                 std::uint64_t size) noexcept {
  return seq_distance(seq, base) < size;
}

bool SelectiveRepeat::_is_previous_window(std::uint64_t seq, std::uint64_t base,
                                          std::uint64_t size) noexcept {
  return seq_distance(base, seq) <= size;
}

void SelectiveRepeat::send_file(const std::string& filepath, const std::string&,
                                const Endpoint& destination, UdpSocket& sock,
                                const ChunkList* chunks, const RecvHook& recvfrom_fn,
                                ProgressObserver* observer) {
  send_report_ = {};
  ChunkList from_file;
  if (chunks == nullptr) {
    from_file = ChunkList::open_file(filepath);
    chunks = &from_file;
  }
  const ChunkList& list = *chunks;
  const Index total = list.size();
  const SocketAddress peer = resolve(destination);
  _log("Archivo dividido en %llu chunks de hasta %zu bytes", ull(total), MAX_PACKET_SIZE);

  // Every packet is encoded once, when it enters the window: its header kept in its slot, its
  // payload left where the chunk list holds it, and each transmission sends the two side by
  // side. The list is asked only for chunks in the window, so one that reads its file as it goes
  // never holds more than the window's reach.
  const bool verified = verify_with_receiver;
  std::optional<ClaimCheck> digest;
  if (verified) digest.emplace();
  std::array<Header, WINDOW_SIZE> headers{};
  const auto transmit = [&](Index i) {
    sock.send_to(peer, headers[slot(i)], list[i].payload);
    ++stats_.data_packets_sent;
  };

  const TransferStats at_start = stats_;
  std::uint64_t acked_bytes = 0;
  _report(observer, acked_bytes, list.total_bytes(), at_start);

  SendWindow window;
  Index base = 0;
  Index next_seq = 0;
  while (base < total) {
    while (next_seq < total && next_seq < base + WINDOW_SIZE) {
      headers[slot(next_seq)] = encode_data_header(next_seq, verified, list[next_seq].payload);
      transmit(next_seq);
      const std::size_t s = slot(next_seq);
      window.send_time[s] = _now();
      window.resends[s] = 0;
      window.acked[s] = false;
      _log("SR send seq=%llu base=%llu", ull(next_seq), ull(base));
      // Hashed while the window is on its way rather than in a pass before the transfer.
      if (digest) digest->add(list[next_seq].payload);
      ++next_seq;
    }

    try {
      const Datagram d = _recv_from(sock, peer, _now() + _timeout, recvfrom_fn);
      const auto packet = parse_packet_view(d.bytes());
      if (packet) _throw_if_refused(*packet);
      if (!packet) {
        ++stats_.dropped_corrupt;
      } else if (!is_ack(*packet)) {
        ++stats_.dropped_unexpected;
      } else {
        // The one index at or above base that carries this wire number; it counts only when
        // it is in flight. A window of 16 keeps any other index with that number far away.
        const Index i = base + seq_distance(packet->ack, base);
        if (i >= next_seq || window.acked[slot(i)]) {
          ++stats_.dropped_unexpected;
        } else {
          window.acked[slot(i)] = true;
          ++stats_.acks_accepted;
          _update_rto(_now() - window.send_time[slot(i)]);
          _log("SR ack seq=%llu (base=%llu)", ull(i), ull(base));
          acked_bytes += list[i].payload.size();
          _report(observer, acked_bytes, list.total_bytes(), at_start);
          while (base < next_seq && window.acked[slot(base)]) ++base;
        }
      }
    } catch (const SocketError&) {
      // A wait that ends without an answer leads to the expiry pass like any other.
    }

    const double now = _now();
    for (Index i = base; i < next_seq; ++i) {
      const std::size_t s = slot(i);
      if (window.acked[s] || now - window.send_time[s] < _timeout) continue;
      if (++window.resends[s] > MAX_RETRIES) {
        throw DeliveryError("No se pudo entregar el paquete seq: " + std::to_string(i) + " tras " +
                            std::to_string(MAX_RETRIES) + " intentos");
      }
      transmit(i);
      ++stats_.resends;
      window.send_time[s] = now;
      _log("SR timeout seq=%llu -> resend (%d/%d)", ull(i), window.resends[s], MAX_RETRIES);
      _report(observer, acked_bytes, list.total_bytes(), at_start);
    }
  }

  if (digest) send_report_.claim = digest->result();
  _fin_close(sock, peer, recvfrom_fn, send_report_.claim);
}

ReceiveOutcome SelectiveRepeat::receive_file(const std::string& filepath, UdpSocket& sock,
                                             const Endpoint& sender_addr,
                                             const RecvHook& recvfrom_fn) {
  _log("Iniciando recepción en %s", filepath.c_str());
  return EngineBase::receive_file(filepath, sock, sender_addr, recvfrom_fn);
}

ReceiveOutcome SelectiveRepeat::receive_into(ReceiveSink& file, UdpSocket& sock,
                                             const Endpoint& sender_addr,
                                             const RecvHook& recvfrom_fn) {
  failure_reason_.clear();
  std::optional<SocketAddress> sender;
  bool sender_verifies = false;
  try {
    sender = resolve(sender_addr);
    // Only what this half acknowledges restarts the wait: strays, corrupt datagrams and
    // out-of-range numbers cannot keep a dead transfer alive.
    double deadline = _now() + first_data_wait;
    const auto send_ack = [&](std::uint16_t number) {
      sock.send_to(*sender, encode_header(0, number, FLAG_ACK, {}));
      deadline = _now() + RECEIVER_WAIT;
    };
    const auto window = std::make_unique<ReceiveWindow>();
    std::uint16_t expected_base = 0;
    const auto deliver = [&](ByteView payload) {
      file.write(payload);
      _log("Entregando paquete %u al archivo.", unsigned{expected_base});
      expected_base = next_wire_number(expected_base);
    };

    for (;;) {
      Datagram d;
      try {
        d = _recv_from(sock, *sender, std::min(_now() + _timeout, deadline), recvfrom_fn);
      } catch (const ReceiveTimeout&) {
        if (_now() < deadline) continue;
        _log("Timeout esperando datos del emisor");
        failure_reason_ = "el emisor dejó de enviar datos";
        return ReceiveOutcome::timed_out;
      }

      const auto packet = parse_packet_view(d.bytes());
      if (!packet) {
        ++stats_.dropped_corrupt;
        _log("Paquete corrupto. Se droppeó el paquete.");
        continue;
      }
      // FIN is tested first: a packet that also carries DATA ends the transfer unwritten.
      if (is_fin(*packet)) {
        _log("FIN recibido. Enviando ACK para FIN.");
        // The sink makes the file final before the FIN is answered, so that a file that could
        // not be kept is never confirmed to the sender.
        _finish_receive(file, sock, *sender, *packet, sender_verifies, packet->seq);
        break;
      }
      if (!is_data(*packet)) {
        ++stats_.dropped_unexpected;
        continue;
      }
      sender_verifies = sender_verifies || is_verified_data(*packet);

      const std::uint16_t seq = packet->seq;
      if (_in_window(seq, expected_base, WINDOW_SIZE)) {
        _log("Paquete %u recibido en ventana. Enviando ACK.", unsigned{seq});
        send_ack(seq);
        const std::size_t s = slot(seq);
        if (seq == expected_base) {
          deliver(packet->payload);  // the usual case skips the copy into the buffer
        } else if (!window->present[s]) {
          std::copy(packet->payload.begin(), packet->payload.end(), window->payload[s].begin());
          window->size[s] = packet->payload.size();
          window->present[s] = true;
        }
        while (window->present[slot(expected_base)]) {
          const std::size_t e = slot(expected_base);
          window->present[e] = false;
          deliver(ByteView(window->payload[e].data(), window->size[e]));
        }
      } else if (_is_previous_window(seq, expected_base, WINDOW_SIZE)) {
        // Already written: its ACK was lost, and the sender keeps resending until one arrives.
        _log("Paquete %u antiguo (duplicado). Re-enviando ACK.", unsigned{seq});
        send_ack(seq);
      } else {
        ++stats_.dropped_unexpected;
        _log("Paquete %u fuera de rango. Ignorado.", unsigned{seq});
      }
    }

    _log("Recepción finalizada exitosamente.");
    return ReceiveOutcome::completed;
  } catch (const Interrupted&) {
    throw;
  } catch (const TransferRejected& e) {
    _log("Error durante la recepción: %s", e.what());
    if (sender) _refuse_transfer(sock, *sender, e.what());
    return ReceiveOutcome::rejected;
  } catch (const SocketError& e) {
    _log("Error de sistema: %s", e.what());
    failure_reason_ = e.what();
  } catch (const FileError& e) {
    _log("Error de sistema: %s", e.what());
    if (sender) _refuse_transfer(sock, *sender, e.what());
  } catch (const std::exception& e) {
    _log("Error durante la recepción: %s", e.what());
    failure_reason_ = e.what();
  }
  return ReceiveOutcome::failed;
}

}  // namespace upload

#include "stop_and_wait.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "errors.hpp"
#include "output_file.hpp"

namespace upload {
namespace {

const log::Logger kLogger("STOPANDWAIT");

}  // namespace

StopAndWait::StopAndWait(bool verbose)
    : EngineBase(verbose, kLogger, "Nuevo RTO adaptativo: %.3fs (RTT=%.3fs)") {}

void StopAndWait::send_file(const std::string& filepath, const std::string& /*filename*/,
                            const Endpoint& destination, UdpSocket& sock, const ChunkList* chunks,
                            const RecvHook& recvfrom_fn, ProgressObserver* observer) {
  ChunkList read;
  if (chunks == nullptr) read = ChunkList::read_file(filepath);
  const ChunkList& list = chunks != nullptr ? *chunks : read;
  const std::size_t total = list.size();
  _log("Archivo dividido en %zu chunks de hasta %zu bytes", total, MAX_PACKET_SIZE);

  const SocketAddress peer = resolve(destination);
  const TransferStats at_start = stats_;
  const std::uint64_t total_bytes = list.total_bytes();
  std::uint64_t acked_bytes = 0;
  _report(observer, acked_bytes, total_bytes, at_start);
  int seq_num = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const ByteView payload = list[i].payload;
    const Header header = encode_header(static_cast<std::uint64_t>(seq_num), 0, FLAG_DATA, payload);
    int retries = 0;
    bool delivered = false;
    bool first = true;
    while (!delivered) {
      _log("Paquete enviado seq: %d | chunk %zu/%zu | size: %zu bytes", seq_num, i + 1, total,
           payload.size());
      const double send_time = _now();
      sock.send_to(peer, header, payload);
      ++stats_.data_packets_sent;
      if (!first) {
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
        } else if (is_ack(*reply) && reply->ack == seq_num) {
          _log("ACK recibido seq: %d", seq_num);
          ++stats_.acks_accepted;
          // Measured from the latest transmission, even if the ACK answers an earlier one.
          _update_rto(_now() - send_time);
          acked_bytes += payload.size();
          _report(observer, acked_bytes, total_bytes, at_start);
          delivered = true;
          break;
        } else {
          ++stats_.dropped_unexpected;
        }
      }
    }
    seq_num = 1 - seq_num;
  }
  _fin_close(sock, peer, recvfrom_fn);
}

ReceiveOutcome StopAndWait::receive_file(const std::string& filepath, UdpSocket& sock,
                                         const Endpoint& sender_addr, const RecvHook& recvfrom_fn) {
  const SocketAddress sender = resolve(sender_addr);
  const Header acks[2] = {encode_header(0, 0, FLAG_ACK, {}), encode_header(0, 1, FLAG_ACK, {})};
  OutputFile out(filepath);
  int expected_seq = 0;
  for (;;) {
    Datagram d;
    try {
      // A fresh wait each time: only the sender's own datagrams end it, so strays from other
      // sources cannot keep a dead transfer alive.
      d = _recv_from(sock, sender, _now() + RECEIVER_WAIT, recvfrom_fn);
    } catch (const ReceiveTimeout&) {
      logger().error("Timeout esperando datos del emisor");
      out.close();
      return ReceiveOutcome::timed_out;
    } catch (const SocketError&) {
      logger().error("Timeout esperando datos del emisor");
      out.close();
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
      // Flushed before the FIN is acknowledged, so that a file that could not be written is
      // never confirmed to the sender as complete.
      out.close();
      sock.send_to(sender, acks[0]);
      return ReceiveOutcome::completed;
    }
    if (!is_data(*packet)) {
      ++stats_.dropped_unexpected;
      continue;
    }
    if (packet->seq == expected_seq) {
      out.write(packet->payload);
      _log("Datos recibidos seq: %d | size: %zu bytes", int{packet->seq}, packet->payload.size());
      sock.send_to(sender, acks[expected_seq]);
      expected_seq = 1 - expected_seq;
    } else {
      // Our ACK of the previous packet was lost (or the sender started on the wrong number):
      // acknowledge what was accepted last so that the sender can move on.
      _log("Paquete duplicado seq: %d (esperado: %d) - re-ACK", int{packet->seq}, expected_seq);
      sock.send_to(sender, acks[1 - expected_seq]);
    }
  }
}

}  // namespace upload

#include "engine_base.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "errors.hpp"
#include "printable.hpp"

namespace upload {

EngineBase::EngineBase(bool verbose, const log::Logger& logger, const char* rto_trace_format)
    : BaseProtocol(verbose), logger_(logger), rto_trace_format_(rto_trace_format) {}

void EngineBase::_update_rto(double sample_rtt) {
  _estimated_rtt = (1.0 - ALPHA) * _estimated_rtt + ALPHA * sample_rtt;
  // Against the estimate just updated, not the previous one.
  _dev_rtt = (1.0 - BETA) * _dev_rtt + BETA * std::fabs(sample_rtt - _estimated_rtt);
  _timeout = std::clamp(_estimated_rtt + DEV_RTT_WEIGHT * _dev_rtt, MIN_TIMEOUT, MAX_TIMEOUT);
  _log(rto_trace_format_, _timeout, sample_rtt);
}

Datagram EngineBase::_recv(UdpSocket& sock, double timeout, const RecvHook& recvfrom_fn) {
  if (recvfrom_fn) return recvfrom_fn(timeout);
  Datagram d;
  sock.receive_into(d, timeout);
  return d;
}

Datagram EngineBase::_recv_from(UdpSocket& sock, const SocketAddress& peer, double deadline,
                                const RecvHook& recvfrom_fn) {
  for (;;) {
    const double remaining = deadline - _now();
    if (remaining <= 0) throw ReceiveTimeout();
    Datagram d = _recv(sock, remaining, recvfrom_fn);
    if (d.source == peer) return d;
    ++stats_.dropped_foreign;
  }
}

void EngineBase::_log(const char* fmt, ...) const {
  if (!verbose) return;
  va_list args;
  va_start(args, fmt);
  log::vwrite(log::Level::Debug, logger_.name(), fmt, args);
  va_end(args);
}

ReceiveOutcome EngineBase::receive_file(const std::string& filepath, UdpSocket& sock,
                                        const Endpoint& sender_addr, const RecvHook& recvfrom_fn) {
  FileSink sink(filepath);
  try {
    const ReceiveOutcome outcome = receive_into(sink, sock, sender_addr, recvfrom_fn);
    if (outcome != ReceiveOutcome::completed) sink.abandon();
    return outcome;
  } catch (...) {
    sink.abandon();
    throw;
  }
}

void EngineBase::_discard_queued(UdpSocket& sock, const RecvHook& recvfrom_fn) {
  // A verifying receiver's answers carry the packet's own 16-bit number, or the claim itself:
  // nothing queued earlier can match them, and the system call per packet is saved.
  if (verify_with_receiver || recvfrom_fn) return;
  stats_.dropped_stale += sock.discard_pending();
}

void EngineBase::_throw_if_refused(const PacketView& reply) const {
  if (verify_with_receiver && is_error(reply)) throw ServerError(printable(as_text(reply.payload)));
}

void EngineBase::_fin_close(UdpSocket& sock, const SocketAddress& destination,
                            const RecvHook& recvfrom_fn, const std::optional<FileClaim>& claim) {
  const Bytes fin = claim ? create_claim_fin(*claim) : create_fin_packet();
  _discard_queued(sock, recvfrom_fn);
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    _log("FIN enviado");
    sock.send_to(destination, fin);
    const double deadline = _now() + _timeout;
    try {
      // Without a claim every answer spends the attempt; with one, only the timer does, since
      // the answer that counts cannot be imitated and resending early gains nothing.
      do {
        const Datagram d = _recv_from(sock, destination, deadline, recvfrom_fn);
        const auto packet = parse_packet_view(d.bytes());
        if (!packet) {
          ++stats_.dropped_corrupt;
          continue;
        }
        if (claim) {
          _throw_if_refused(*packet);
          if (confirms(*packet, *claim)) {
            _log("FIN ACK recibido");
            send_report_.confirmed = true;
            return;
          }
        } else if (is_ack(*packet)) {
          _log("FIN ACK recibido");
          return;
        }
        ++stats_.dropped_unexpected;
      } while (claim);
    } catch (const SocketError&) {
      // A failed wait spends the attempt like any other answer that is not an ACK.
    }
  }
  if (claim) {
    throw UnconfirmedError("el servidor no confirmó el archivo tras " +
                           std::to_string(MAX_RETRIES) + " intentos de cierre");
  }
}

void EngineBase::_finish_receive(ReceiveSink& sink, UdpSocket& sock, const SocketAddress& sender,
                                 const PacketView& fin, bool sender_verifies,
                                 std::uint16_t plain_ack) {
  const std::optional<FileClaim> claim = parse_claim(fin);
  if (sender_verifies && !claim) {
    throw TransferRejected("el FIN no trae el tamaño y el SHA-256 del archivo");
  }
  sink.finish(claim);
  sock.send_to(sender, claim ? create_claim_confirmation(*claim) : create_ack_packet(plain_ack));
}

void EngineBase::_refuse_transfer(UdpSocket& sock, const SocketAddress& sender,
                                  const std::string& reason) {
  failure_reason_ = reason;
  try {
    sock.send_to(sender, create_error_packet(reason));
  } catch (const std::exception&) {
    // Nothing more can be told to a sender we cannot reach.
  }
}

}  // namespace upload

#include "engine_base.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "errors.hpp"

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

void EngineBase::_fin_close(UdpSocket& sock, const SocketAddress& destination,
                            const RecvHook& recvfrom_fn) {
  const Header fin = encode_header(0, 0, FLAG_FIN, {});
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    _log("FIN enviado");
    sock.send_to(destination, fin);
    try {
      const Datagram d = _recv_from(sock, destination, _now() + _timeout, recvfrom_fn);
      const auto packet = parse_packet_view(d.bytes());
      if (!packet) {
        ++stats_.dropped_corrupt;
      } else if (is_ack(*packet)) {
        _log("FIN ACK recibido");
        return;
      } else {
        ++stats_.dropped_unexpected;
      }
    } catch (const SocketError&) {
      // A failed wait spends the attempt like any other answer that is not an ACK.
    }
  }
}

}  // namespace upload

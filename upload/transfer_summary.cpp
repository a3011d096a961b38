/*
 * Writes a send's closing DEBUG lines from the last progress report kept by on_progress and from
 * what the caller passes in. The first line is written on every call; the path, continuation and
 * sealing lines each need their own optional data.
 */
#include "transfer_summary.hpp"

#include <string>

namespace upload::cli {

void TransferSummary::log_debug(const log::Logger& logger, double elapsed, const SendReport& report,
                                std::optional<std::uint64_t> taken_over,
                                const seal::SealedSession* sealed) const {
  // On a continuation total_bytes leaves out what the server already held, so the rate covers this
  // run's bytes: 10485760 in 4 seconds print as 2.50.
  const double rate =
      elapsed > 0 ? static_cast<double>(last_.total_bytes) / elapsed / 1048576.0 : 0.0;
  const std::string verification =
      report.claim && report.confirmed
          ? "SHA-256 " + to_hex(report.claim->digest) + " verificado por el servidor"
          : std::string("sin verificación del servidor");
  logger.debug(
      "Resumen: %.2f MB/s, %llu paquetes DATA enviados, %llu reenvíos, RTO final %.3fs, %s", rate,
      static_cast<unsigned long long>(last_.packets_sent),
      static_cast<unsigned long long>(last_.resends), last_.timeout, verification.c_str());
  // Scaled for display: a min_rtt of 0.025 prints as 25.0 ms.
  if (const auto& path = report.path) {
    logger.debug(
        "Camino: ventana final %zu de %zu paquetes, cuello de botella estimado %.1f Mbit/s, RTT "
        "mínimo %.1f ms",
        path->final_window, path->offered_window, path->bottleneck_rate / 1e6, path->min_rtt * 1e3);
  }
  // Tests presence, not value: a continuation from byte 0 still gets its line, with 0 bytes taken
  // over.
  if (taken_over) {
    logger.debug("Continuación: %llu bytes tomados del parcial del servidor, %llu enviados",
                 static_cast<unsigned long long>(*taken_over),
                 static_cast<unsigned long long>(last_.total_bytes));
  }
  if (sealed != nullptr) {
    const seal::DropCounts& refused = sealed->refused();
    logger.debug(
        "Sellado: %llu datagramas sellados, %llu abiertos, %llu descartados (%llu sin autenticar, "
        "%llu repetidos, %llu antiguos, %llu malformados)",
        static_cast<unsigned long long>(sealed->sealed()),
        static_cast<unsigned long long>(sealed->opened()),
        static_cast<unsigned long long>(sealed->dropped()),
        static_cast<unsigned long long>(refused.failed_authentication),
        static_cast<unsigned long long>(refused.replayed),
        static_cast<unsigned long long>(refused.too_old),
        static_cast<unsigned long long>(sealed->malformed()));
  }
}

}  // namespace upload::cli

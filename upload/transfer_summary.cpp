#include "transfer_summary.hpp"

namespace upload::cli {

void TransferSummary::log_debug(const log::Logger& logger, double elapsed) const {
  const double rate =
      elapsed > 0 ? static_cast<double>(last_.total_bytes) / elapsed / 1048576.0 : 0.0;
  logger.debug("Resumen: %.2f MB/s, %llu paquetes DATA enviados, %llu reenvíos, RTO final %.3fs",
               rate, static_cast<unsigned long long>(last_.packets_sent),
               static_cast<unsigned long long>(last_.resends), last_.timeout);
}

}  // namespace upload::cli

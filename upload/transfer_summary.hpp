// What a finished send amounted to, for the verbose closing line.
#pragma once

#include "engines/protocol.hpp"
#include "seal/sealed_session.hpp"
#include "support/log.hpp"

namespace upload::cli {

// Keeps the engine's latest progress report and hands every report on to `next`, when given,
// so that the command can attach it to every send and still show a meter. Recording is a copy
// of a few numbers: cheap enough for the engine's loop.
class TransferSummary final : public ProgressObserver {
 public:
  explicit TransferSummary(ProgressObserver* next = nullptr) noexcept : next_(next) {}

  void on_progress(const TransferProgress& progress) override {
    last_ = progress;
    reported_ = true;
    if (next_ != nullptr) next_->on_progress(progress);
  }

  // The latest report; all zeros before the engine's first.
  const TransferProgress& last() const noexcept { return last_; }
  // Whether the engine has reported at all.
  bool reported() const noexcept { return reported_; }

  // Writes at DEBUG on `logger`: "Resumen: {rate:.2f} MB/s, {packets} paquetes DATA enviados,
  // {resends} reenvíos, RTO final {timeout:.3f}s, {verification}", the rate being the whole
  // file's bytes over `elapsed` seconds in units of 1048576 bytes (0.00 when no time was
  // measured), and the verification "SHA-256 {hex} verificado por el servidor" when the server
  // confirmed the file's digest, or "sin verificación del servidor" when it does not verify.
  // A sender under congestion control adds "Camino: ventana final {final} de {offered}
  // paquetes, cuello de botella estimado {rate:.1f} Mbit/s, RTT mínimo {rtt:.1f} ms".
  // A continuation (`taken_over`: the bytes the server already held) adds "Continuación:
  // {taken_over} bytes tomados del parcial del servidor, {sent} enviados".
  // A sealed transfer (`sealed`: its session) adds "Sellado: {sealed} datagramas sellados,
  // {opened} abiertos, {dropped} descartados ({a} sin autenticar, {r} repetidos, {o} antiguos,
  // {m} malformados)": what the path sent that was not the server's own.
  void log_debug(const log::Logger& logger, double elapsed, const SendReport& report = {},
                 std::optional<std::uint64_t> taken_over = std::nullopt,
                 const seal::SealedSession* sealed = nullptr) const;

 private:
  ProgressObserver* next_;
  TransferProgress last_;
  bool reported_ = false;
};

}  // namespace upload::cli

#include "files/receive_sink.hpp"

#include <cinttypes>
#include <cstdio>

#include "support/errors.hpp"

namespace upload {

void ClaimCheck::check(const FileClaim& received, const std::optional<FileClaim>& claim) {
  if (!claim) return;
  if (received.size != claim->size) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "el tamaño no coincide: %" PRIu64 " bytes recibidos, %" PRIu64 " anunciados",
                  received.size, claim->size);
    throw TransferRejected(text);
  }
  if (received.digest != claim->digest) {
    // The generic part comes first: a repeated answer too long for its FIN keeps only that.
    throw TransferRejected("el SHA-256 no coincide: recibido " + to_hex(received.digest) +
                           ", anunciado " + to_hex(claim->digest));
  }
}

void FileSink::finish(const std::optional<FileClaim>& claim) {
  ClaimCheck::check(check_.result(), claim);
  out_.close();
}

void FileSink::abandon() noexcept {
  try {
    out_.close();
  } catch (const FileError&) {
    // The transfer already failed; the caller reports that, not this.
  }
}

}  // namespace upload

// Where a receiving half puts what it accepts, and who decides at the FIN whether the file is
// kept. The library's receive_file writes to a plain file (FileSink); a server stages the file
// and publishes it under its final name (its own sink).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/output_file.hpp"
#include "seal/sha256.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {

class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;

  // Appends one accepted payload; payloads come in file order. Throws FileError, or
  // TransferRejected with a reason fit for the sender.
  virtual void write(ByteView bytes) = 0;

  // Called once, on the FIN, before the FIN is answered: makes the file final. `claim` is what
  // the sender said of its file, when it said anything. Throws TransferRejected (the file does
  // not match the claim, or cannot be kept) or FileError; the FIN is then answered with an ERROR.
  virtual void finish(const std::optional<FileClaim>& claim) = 0;
};

// The size and SHA-256 of the bytes written, checked against a sender's claim.
class ClaimCheck {
 public:
  ClaimCheck() = default;
  // Goes on after bytes checked earlier, whose hash is `earlier` (a continued file).
  explicit ClaimCheck(Sha256 earlier) : hash_(std::move(earlier)), size_(hash_.fed()) {}

  void add(ByteView bytes) {
    hash_.update(bytes);
    size_ += bytes.size();
  }
  // The size and digest of everything added; call once.
  FileClaim result() { return {size_, hash_.finish()}; }
  // The bytes added so far, and the hash's state after them.
  std::uint64_t size() const noexcept { return size_; }
  Sha256::State save() const noexcept { return hash_.save(); }
  // Throws TransferRejected when `received` differs from `claim`: the size first, then the
  // digest; each text is "{what}: {details}". Nothing to check without a claim.
  static void check(const FileClaim& received, const std::optional<FileClaim>& claim);

 private:
  Sha256 hash_;
  std::uint64_t size_ = 0;
};

// The sink of the library's receive_file: creates (or truncates) the file at construction,
// writes through a buffer, and on the FIN closes it, after the claim check when there is a
// claim. On any other way out the file is closed with what was accepted.
class FileSink final : public ReceiveSink {
 public:
  explicit FileSink(const std::string& path) : out_(path) {}
  void write(ByteView bytes) override {
    out_.write(bytes);
    check_.add(bytes);
  }
  void finish(const std::optional<FileClaim>& claim) override;
  // Closes the file without a FIN (the transfer ended otherwise); errors are lost.
  void abandon() noexcept;

 private:
  OutputFile out_;
  ClaimCheck check_;
};

}  // namespace upload

// The server's sink for one transfer: the file is staged under a temporary name when the first
// byte arrives (a transfer that never sends data costs no file and no buffer), hashed as it is
// written, and published under its final name at the FIN only when it matches the sender's
// claim and is durable on disk.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "files/output_file.hpp"
#include "files/receive_sink.hpp"
#include "partial_store.hpp"
#include "storage.hpp"

namespace upload::server {

class PublishingSink final : public ReceiveSink {
 public:
  // `policy`: which names the file may be published under (StagedFile::publish()).
  PublishingSink(Storage& storage, std::string name, OverwritePolicy policy = OverwritePolicy::any)
      : storage_(storage), name_(std::move(name)), policy_(policy) {}

  // Failures reach the sender as TransferRejected with a reason that names no server path; the
  // full error is kept in detail() for the server's log. A publication that the policy refuses
  // reaches it with the policy's own text, which says all there is.
  void write(ByteView bytes) override;
  void finish(const std::optional<FileClaim>& claim) override;

  // Removes the temporary file, if any: the transfer did not complete.
  void discard() noexcept;

  // Before any write: continues the file from the partial that `store` kept of `whole`, when
  // there is one. What it held is then the file's beginning, hashed already, and the writes
  // that follow come after it. Throws FileError when the partial cannot be taken up.
  Taken continue_from(PartialStore& store, const FileClaim& whole);
  // Instead of discard(): keeps what was written, in order, as a partial of `whole` (none: a
  // source its client did not declare) in `store`, or removes it when it cannot be kept.
  KeepResult keep_partial(PartialStore& store, const std::optional<FileClaim>& whole) noexcept;
  // The bytes taken from a partial.
  std::uint64_t taken_over() const noexcept { return taken_over_; }

  // After a successful finish(): what was published.
  const FileClaim& published() const noexcept { return published_; }
  bool replaced() const noexcept { return replaced_; }
  bool verified() const noexcept { return verified_; }
  // The platform's failure in full (paths included) behind the last refusal, for the log only;
  // empty when none, or when the refusal was a claim that did not match or the policy's.
  const std::string& detail() const noexcept { return detail_; }
  // The temporary file's path while there is one (empty otherwise).
  std::string temporary_path() const { return staged_ ? staged_->path() : std::string(); }

 private:
  void stage();
  [[noreturn]] void reject(const char* what, const std::exception& e);

  Storage& storage_;
  std::string name_;
  OverwritePolicy policy_;
  std::optional<StagedFile> staged_;
  std::optional<OutputFile> out_;
  ClaimCheck check_;
  FileClaim published_;
  bool replaced_ = false;
  bool verified_ = false;
  std::string detail_;
  static constexpr std::size_t WRITEBACK_STEP = 8u << 20;
  std::size_t unsynced_ = 0;
  std::uint64_t taken_over_ = 0;
};

}  // namespace upload::server

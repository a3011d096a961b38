#include "publishing_sink.hpp"

#include "support/errors.hpp"
#include "wire/packet.hpp"

namespace upload::server {

void PublishingSink::stage() {
  if (out_) return;
  try {
    staged_.emplace(storage_.stage());
    out_.emplace(staged_->path());
  } catch (const FileError& e) {
    reject("el servidor no pudo crear el archivo", e);
  }
}

void PublishingSink::write(ByteView bytes) {
  stage();
  try {
    out_->write(bytes);
  } catch (const FileError& e) {
    reject("el servidor no pudo escribir el archivo", e);
  }
  check_.add(bytes);
  // Starts the disk's writeback of what is written so far, without waiting for it, so that the
  // fsync before the FIN's answer finds little left to do instead of the whole file; the cache
  // lets go of what the previous step wrote back.
  unsynced_ += bytes.size();
  if (unsynced_ >= WRITEBACK_STEP) {
    unsynced_ = 0;
    out_->start_writeback();
  }
}

void PublishingSink::finish(const std::optional<FileClaim>& claim) {
  stage();  // an empty file is still a file
  try {
    out_->close();
  } catch (const FileError& e) {
    reject("el servidor no pudo escribir el archivo", e);
  }
  const FileClaim received = check_.result();
  ClaimCheck::check(received, claim);
  try {
    staged_->publish(name_, policy_, &replaced_);
  } catch (const PublicationRefused& e) {
    // Its text names the file as its sender did, and nothing of the server's.
    throw TransferRejected(e.what());
  } catch (const FileError& e) {
    reject("el servidor no pudo guardar el archivo", e);
  }
  published_ = received;
  verified_ = claim.has_value();
}

void PublishingSink::discard() noexcept {
  out_.reset();
  if (staged_) staged_->discard();
}

Taken PublishingSink::continue_from(PartialStore& store, const FileClaim& whole) {
  Taken taken = store.take(name_, whole);
  if (!taken.partial) return taken;
  // Senders cut files into whole chunks, and a continuation starts at the boundary of one: a
  // partial that ends anywhere else came from some other sender, and is of no use.
  const std::uint64_t held = taken.partial->check.size();
  if (held % MAX_PAYLOAD != 0 && held != whole.size) {
    taken.partial.reset();
    taken.outcome = TakeOutcome::unreadable;
    return taken;
  }
  staged_.emplace(std::move(taken.partial->file));
  out_.emplace(staged_->path(), OutputFile::DEFAULT_BUFFER, OutputFile::Mode::append);
  check_ = std::move(taken.partial->check);
  taken_over_ = check_.size();
  taken.partial.reset();
  return taken;
}

KeepResult PublishingSink::keep_partial(PartialStore& store,
                                        const std::optional<FileClaim>& whole) noexcept {
  if (!out_ || !staged_) return {PartialFate::empty, 0, 0, {}};
  try {
    out_->close();
  } catch (const FileError& e) {
    discard();
    return {PartialFate::failed, 0, 0, e.what()};
  }
  out_.reset();
  KeepResult kept = store.keep(std::move(*staged_), name_, whole, check_);
  staged_.reset();
  return kept;
}

void PublishingSink::reject(const char* what, const std::exception& e) {
  detail_ = e.what();
  // The platform's reason is the part of the message after the last ": "; the paths before it
  // are the server's business.
  const std::string full = e.what();
  const std::size_t colon = full.rfind(": ");
  const std::string reason = colon == std::string::npos ? std::string() : full.substr(colon + 2);
  throw TransferRejected(reason.empty() ? std::string(what) : std::string(what) + ": " + reason);
}

}  // namespace upload::server

// What the server keeps of a transfer that ended before it was complete, so that a continuation
// of the same source appends to it instead of sending it again from its first byte: the bytes
// received in order and the state of their hash, which then goes on without the partial being
// read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/receive_sink.hpp"
#include "storage.hpp"
#include "wire/wire_grammar.hpp"

namespace upload::server {

// A partial is one file of the storage directory, "{PARTIAL_PREFIX}{64 lower-case hex digits of
// the SHA-256 of the final name}": its data, then a trailer that identifies it, then a footer of
// fixed size that leads to the trailer from the end. The trailer is text, one "{key} {value}"
// line each after the first:
//   upload-partial 1
//   name {the final name's bytes in lower-case hex}
//   size {the source's declared size, decimal}
//   digest {the source's declared SHA-256, 64 lower-case hex digits}
//   held {the bytes of data before the trailer, decimal}
//   state {Sha256::save() after those bytes, 216 lower-case hex digits}
// (the size and digest lines only for a source its client declared; a plain upload's partial
// has neither) and the footer is the trailer's length in 8 lower-case hex digits followed by
// "#partial". Data
// and identification live in one file so that one rename makes both appear together: no crash
// can leave the one without the other.

struct PartialSettings {
  // How long a partial is kept; 0: none is kept.
  double keep_seconds = 24.0 * 3600.0;
  // The bytes all partials of the directory may hold together; 0: none is kept.
  std::uint64_t space = std::uint64_t{10} << 30;
};

// A partial taken up by a continuation: its data under a fresh temporary name (a StagedFile like
// any transfer's, locked, removed unless published), holding exactly check.size() bytes, and
// the hash of those bytes.
struct TakenPartial {
  StagedFile file;
  ClaimCheck check;
};

enum class PartialFate { kept, disabled, empty, over_space, failed };
struct KeepResult {
  PartialFate fate = PartialFate::failed;
  std::uint64_t held = 0;  // the bytes the partial holds (kept) or would have held
  std::uint64_t used = 0;  // over_space: what the other partials already hold
  std::string detail;      // failed: the system's error, for the server's log only
};

enum class TakeOutcome { none, taken, other_source, expired, unreadable };
struct Taken {
  TakeOutcome outcome = TakeOutcome::none;
  std::optional<TakenPartial> partial;  // when taken
  // Taken from a partial whose client declared nothing: the SHA-256 of the bytes it holds,
  // which only the continuing client can compare with the beginning of its source.
  std::optional<Sha256Digest> prefix;
  // The bytes of the partial taken or removed; for an unreadable one, the size of its whole file,
  // since what it held cannot be told.
  std::uint64_t held = 0;
};

class PartialStore {
 public:
  // `storage` must outlive the store.
  PartialStore(Storage& storage, PartialSettings settings);
  bool enabled() const noexcept;  // keep_seconds > 0 and space > 0
  const PartialSettings& settings() const noexcept;

  // Keeps `file` as the partial of final name `name` for the source `whole` (none: its client
  // declared nothing, as a plain upload does): `file` holds, closed
  // and flushed by its writer, at least check.size() bytes written in order, of which exactly
  // check.size() are kept (cut to that). Replaces any partial of that name. Made durable: the
  // data and what identifies it synced, renamed into place in one step, the directory synced.
  // Not kept (the file discarded) when the store is disabled, when check.size() is 0 (empty),
  // when it would not fit in `space` together with the other partials once expired ones are
  // removed (over_space), or when anything fails (failed, with the system's error; so too when
  // check.size() is beyond whole->size). Never throws.
  KeepResult keep(StagedFile file, std::string_view name, const std::optional<FileClaim>& whole,
                  const ClaimCheck& check) noexcept;

  // The partial of `name` when one was kept for exactly `whole`, or for no declared source and
  // holding no more than whole.size bytes (then with its `prefix`), and has not expired: taken
  // out of the store (renamed to a fresh temporary name, locked, its identification cut off so
  // the file holds only the data). A partial of that name kept for another size or digest, or
  // longer than `whole` (other_source), an expired one (expired), or one that does not read back
  // consistently
  // (unreadable: bad trailer, size not matching, hash state not matching its byte count) is
  // removed. A partial locked by someone else (another server taking it right now) counts as
  // none. Throws FileError only when the taken partial cannot be made a temporary file.
  Taken take(std::string_view name, const FileClaim& whole);

  // Removes the partial of `name`, if there is one that nobody else holds locked; returns the
  // bytes it held (its whole file's size when it does not read back), or nothing. Never throws.
  std::optional<std::uint64_t> remove(std::string_view name) noexcept;

  // Removes the partials whose time is up (or unreadable); returns how many. At start-up.
  // Partials that another process holds locked are left alone.
  std::size_t remove_expired() noexcept;

 private:
  Storage& storage_;
  PartialSettings settings_;
};

}  // namespace upload::server

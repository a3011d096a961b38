// Partials: what a transfer that did not complete leaves for its continuation, taken back only
// when it reads back whole and for the same source, and never in the way of temporary files or
// of other servers on the directory.
#include "partial_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "files/output_file.hpp"
#include "seal/sha256.hpp"
#include "storage.hpp"
#include "support/files.hpp"
#include "support/pipe.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace upload::server {
namespace {

using upload::testing::directory_entries;
using upload::testing::pattern_bytes;
using upload::testing::Pipe;
using upload::testing::read_file;
using upload::testing::TempDir;
using upload::testing::write_file;

// Retention is in seconds and space in bytes. The 1 MiB is far above the few thousand bytes a test
// keeps, so the space limit plays no part except where a test sets its own.
constexpr double KEEP = 3600.0;
constexpr std::uint64_t SPACE = std::uint64_t{1} << 20;
const std::string NAME = "datos.bin";

Sha256Digest digest_of(ByteView bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

FileClaim claim_of(ByteView bytes) { return {bytes.size(), digest_of(bytes)}; }

// Works out the expected file name apart from the store: the prefix and the SHA-256 of the final
// name in hex. The length is therefore the same for any final name, and no character of that name
// reaches the file system.
std::string partial_name(std::string_view name) {
  return std::string(PARTIAL_PREFIX) + to_hex(digest_of(as_bytes(name)));
}

std::string hex(ByteView bytes) {
  std::string out;
  char digits[3];
  for (const std::byte b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", std::to_integer<unsigned>(b));
    out += digits;
  }
  return out;
}

// The saved state of the hash of `bytes`, as a trailer writes it.
std::string state_hex(ByteView bytes) {
  // The state is taken before finish(), so it can still absorb more data; a finished digest could
  // not be continued. The hex shows the state's bytes as they lie in memory.
  Sha256 hash;
  hash.update(bytes);
  const Sha256::State state = hash.save();
  return hex(std::as_bytes(std::span(state)));
}

// Moves the file's modification time `seconds` into the past.
void backdate(const std::string& path, double seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone. The second starts from the
  // current time and is moved back, so the age is measured from now and not from when the file was
  // written.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= static_cast<time_t>(seconds);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A transfer that ended early: its temporary file holds the first `written` bytes of `bytes`,
// of which the first `held` went through the hash, in three pieces as payloads arrive.
struct Received {
  // The file and the hash of what went through it travel together, because a later keep needs
  // both. The file is moved into keep, while the check is passed as it is.
  StagedFile file;
  ClaimCheck check;
};

// held and written are separate so that a test can make the file longer or shorter than what was
// hashed. Both must be at most bytes.size().
Received receive(Storage& storage, ByteView bytes, std::size_t held, std::size_t written) {
  Received r{storage.stage(), ClaimCheck()};
  OutputFile out(r.file.path());
  out.write(bytes.first(written));
  out.close();
  // The first cut is 0 and the last is held, so the pieces cover exactly that range despite the
  // integer division: 5000 gives 0, 1666, 3333 and 5000. With held at 0 the three pieces are empty
  // and the check stays at size 0.
  const std::size_t cuts[] = {0, held / 3, 2 * held / 3, held};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    r.check.add(bytes.subspan(cuts[i], cuts[i + 1] - cuts[i]));
  }
  return r;
}

class PartialStoreTest : public ::testing::Test {
 protected:
  // The first `held` bytes of `source`, kept in `into` as the partial of `name`.
  KeepResult keep(std::size_t held, std::string_view name, PartialStore& into) {
    // Writes exactly as much as it hashes, the ordinary case; tests that need the two to differ
    // call receive themselves.
    Received r = receive(storage, source, held, held);
    return into.keep(std::move(r.file), name, whole, r.check);
  }
  KeepResult keep(std::size_t held, std::string_view name = NAME) {
    return keep(held, name, store);
  }
  std::string path_of(std::string_view name) const { return tmp.file(partial_name(name)); }

  // The order of these members matters: storage is built from the path of tmp, store from storage,
  // and whole from source, and they are destroyed in reverse. GoogleTest makes a new fixture for
  // each test, so each one starts with an empty directory.
  TempDir tmp;
  Storage storage{tmp.path()};
  PartialStore store{storage, {KEEP, SPACE}};
  const Bytes source = pattern_bytes(10000);
  const FileClaim whole = claim_of(source);
};

TEST_F(PartialStoreTest, KeptThenTakenTheDataComesBackAndItsHashGoesOn) {
  // The transfer wrote more than it hashed: only the bytes hashed are kept.
  Received r = receive(storage, source, 3000, 4500);
  // The file holds 4500 bytes but the hash covers 3000. Keeping the other 1500 would leave data
  // that the saved hash state knows nothing about, so a continuation would hash from the wrong
  // place.
  const KeepResult kept = store.keep(std::move(r.file), NAME, whole, r.check);
  EXPECT_EQ(kept.fate, PartialFate::kept) << kept.detail;
  EXPECT_EQ(kept.held, 3000u);
  EXPECT_EQ(directory_entries(tmp.path()), std::vector<std::string>{partial_name(NAME)})
      << "one file, named after the final name's hash; the temporary one is gone";

  // Taking turns the partial back into a temporary file, so there is one copy at any time and a
  // second take finds nothing to share.
  Taken taken = store.take(NAME, whole);
  ASSERT_EQ(taken.outcome, TakeOutcome::taken);
  ASSERT_TRUE(taken.partial);
  EXPECT_EQ(taken.held, 3000u);
  EXPECT_FALSE(exists(path_of(NAME)));
  const std::string temp = std::filesystem::path(taken.partial->file.path()).filename();
  EXPECT_EQ(temp.rfind(TEMP_PREFIX, 0), 0u) << temp;
  EXPECT_EQ(directory_entries(tmp.path()), std::vector<std::string>{temp});
  EXPECT_EQ(read_file(taken.partial->file.path()), Bytes(source.begin(), source.begin() + 3000));

  ClaimCheck& check = taken.partial->check;
  EXPECT_EQ(check.size(), 3000u);
  // Adding just the remaining 7000 bytes has to give the claim of the whole source. That works
  // only if the hash state was restored, as a new hash would cover the tail alone.
  check.add(ByteView(source).subspan(3000));
  EXPECT_EQ(check.result(), whole);
}

TEST_F(PartialStoreTest, ATakenPartialIsWrittenOnAndPublished) {
  ASSERT_EQ(keep(4000).fate, PartialFate::kept);
  Taken taken = store.take(NAME, whole);
  ASSERT_TRUE(taken.partial);
  // Append mode writes after the 4000 bytes already there, and the comparison with the whole
  // source below depends on that.
  OutputFile out(taken.partial->file.path(), std::size_t{1} << 20, OutputFile::Mode::append);
  out.write(ByteView(source).subspan(4000));
  out.close();
  EXPECT_EQ(taken.partial->file.publish(NAME), source.size());
  EXPECT_EQ(read_file(tmp.file(NAME)), source);
  EXPECT_EQ(directory_entries(tmp.path()), std::vector<std::string>{NAME});
}

TEST_F(PartialStoreTest, TakingWhatWasNeverKeptFindsNone) {
  Taken taken = store.take(NAME, whole);
  EXPECT_EQ(taken.outcome, TakeOutcome::none);
  EXPECT_FALSE(taken.partial);
  // With a partial of another name in the directory, the second take shows that the lookup goes by
  // name and not by whatever matches the claim, which is the same here.
  ASSERT_EQ(keep(3000, "otro.bin").fate, PartialFate::kept);
  EXPECT_EQ(store.take(NAME, whole).outcome, TakeOutcome::none);
  EXPECT_TRUE(exists(path_of("otro.bin"))) << "another name's partial is not touched";
}

TEST_F(PartialStoreTest, APartialOfAnotherSourceIsRemoved) {
  Sha256Digest other_digest = whole.digest;
  // Flips one bit in the last byte of the 32, so a comparison that stops early would miss it.
  other_digest[31] ^= 1;
  const struct {
    const char* label;
    FileClaim asked;
  } cases[] = {
      {"another size", {whole.size + 1, whole.digest}},
      {"another digest", {whole.size, other_digest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(keep(3000).fate, PartialFate::kept);
    const Taken taken = store.take(NAME, c.asked);
    EXPECT_EQ(taken.outcome, TakeOutcome::other_source);
    EXPECT_EQ(taken.held, 3000u);
    EXPECT_FALSE(taken.partial);
    EXPECT_TRUE(directory_entries(tmp.path()).empty());
    // The mismatch has already removed the partial, so asking again with the right claim comes too
    // late. Each case therefore keeps a new one first.
    EXPECT_EQ(store.take(NAME, whole).outcome, TakeOutcome::none);
  }
}

TEST_F(PartialStoreTest, AnExpiredPartialIsRemovedByTake) {
  ASSERT_EQ(keep(3000).fate, PartialFate::kept);
  // A minute past the limit. The claim is the right one, so age alone decides the outcome, and
  // held still reports what was lost.
  backdate(path_of(NAME), KEEP + 60);
  const Taken taken = store.take(NAME, whole);
  EXPECT_EQ(taken.outcome, TakeOutcome::expired);
  EXPECT_EQ(taken.held, 3000u);
  EXPECT_TRUE(directory_entries(tmp.path()).empty());
}

TEST_F(PartialStoreTest, RemoveExpiredRemovesOnlyThePartialsWhoseTimeIsUp) {
  ASSERT_EQ(keep(3000, "viejo.bin").fate, PartialFate::kept);
  ASSERT_EQ(keep(3000, "reciente.bin").fate, PartialFate::kept);
  ASSERT_EQ(keep(3000, "nuevo.bin").fate, PartialFate::kept);
  // The three partials are 3660, 3540 and about 0 seconds old against a limit of 3600. The minute
  // on either side leaves room for a slow run.
  backdate(path_of("viejo.bin"), KEEP + 60);
  backdate(path_of("reciente.bin"), KEEP - 60);
  EXPECT_EQ(store.remove_expired(), 1u);
  EXPECT_FALSE(exists(path_of("viejo.bin")));
  EXPECT_EQ(store.take("reciente.bin", whole).outcome, TakeOutcome::taken);
  EXPECT_EQ(store.take("nuevo.bin", whole).outcome, TakeOutcome::taken);
}

// Replaces `from` with `to` in the trailer of a partial's `content`, and sets the trailer's new
// length in the footer (8 hex digits, then "#partial").
void edit_trailer(std::string& content, const std::string& from, const std::string& to) {
  // The file ends in data, trailer and a 16-byte footer, so everything is located from the end and
  // the data in front may have any size. The content must be at least as long as the footer.
  const std::size_t footer = content.size() - 16;
  const std::size_t length = std::stoul(content.substr(footer, 8), nullptr, 16);
  std::string trailer = content.substr(footer - length, length);
  // Takes the first match, which is why callers put a newline in front of a field name: it ties
  // the match to the start of a line. If nothing matches, the assertion records a failure and
  // returns from this helper alone, with content unchanged.
  const std::size_t at = trailer.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in\n" << trailer;
  trailer.replace(at, from.size(), to);
  char digits[9];
  // The length is written anew because an edit may change it: "size 010000" makes the trailer one
  // byte longer. A stale length would make the reader fail on the footer instead of on the field
  // being tested.
  std::snprintf(digits, sizeof digits, "%08zx", trailer.size());
  content = content.substr(0, footer - length) + trailer + digits + "#partial";
}

TEST_F(PartialStoreTest, APartialThatDoesNotReadBackWholeIsUnreadableAndRemoved) {
  const std::string state_3000 = state_hex(ByteView(source).first(3000));
  // A state for one byte fewer has the same length in hex, so swapping it in changes nothing about
  // the trailer's shape. What gives it away is the byte count inside the state, 2999 against a
  // held of 3000.
  const std::string state_2999 = state_hex(ByteView(source).first(2999));
  const std::string digest = to_hex(whole.digest);
  // Each row breaks one agreement and leaves the rest readable. Some damage the footer, some make
  // the data disagree with held by a byte, and others give fields that are malformed, missing,
  // extra or contradictory. The functions are called inside this test, so capturing the local
  // strings by reference is sound.
  const struct {
    const char* label;
    std::function<void(std::string&)> corrupt;
  } cases[] = {
      {"footer magic", [](std::string& f) { f.back() = 'X'; }},
      {"footer length beyond any trailer",
       [](std::string& f) { f.replace(f.size() - 16, 8, "ffffffff"); }},
      {"footer length not hex", [](std::string& f) { f.replace(f.size() - 16, 1, "g"); }},
      {"shorter than a footer", [](std::string& f) { f = "#partial"; }},
      {"a byte of data missing", [](std::string& f) { f.erase(0, 1); }},
      {"a byte of data too many", [](std::string& f) { f.insert(0, "x"); }},
      {"trailer version",
       [](std::string& f) { edit_trailer(f, "upload-partial 1\n", "upload-partial 2\n"); }},
      {"held altered", [](std::string& f) { edit_trailer(f, "\nheld 3000\n", "\nheld 2999\n"); }},
      {"held beyond the declared size",
       [](std::string& f) { edit_trailer(f, "\nsize 10000\n", "\nsize 2999\n"); }},
      {"size with a leading zero",
       [](std::string& f) { edit_trailer(f, "\nsize 10000\n", "\nsize 010000\n"); }},
      {"digest cut short", [&](std::string& f) { edit_trailer(f, digest, digest.substr(1)); }},
      {"a field missing", [](std::string& f) { edit_trailer(f, "\nsize 10000\n", "\n"); }},
      {"a field too many",
       [&](std::string& f) { edit_trailer(f, state_3000 + "\n", state_3000 + "\nmore 1\n"); }},
      {"another final name",
       [](std::string& f) {
         // The other name has the same length and is properly encoded. It must be refused because
         // the trailer names a different file from the one asked for.
         edit_trailer(f, "\nname " + hex(as_bytes(NAME)), "\nname " + hex(as_bytes("datos.bim")));
       }},
      {"hash state of another byte count",
       [&](std::string& f) { edit_trailer(f, state_3000, state_2999); }},
      {"no data, though consistent",
       [&](std::string& f) {
         // Data, held and hash state are all brought to zero, so nothing contradicts anything
         // else. The partial is refused all the same, in line with keep, which does not store an
         // empty one.
         f.erase(0, 3000);
         edit_trailer(f, "\nheld 3000\n", "\nheld 0\n");
         edit_trailer(f, state_3000, state_hex({}));
       }},
  };
  // The edits themselves leave a partial that reads back: every failure below is the edit's.
  {
    ASSERT_EQ(keep(3000).fate, PartialFate::kept);
    std::string content(as_text(read_file(path_of(NAME))));
    // Replaces a line with itself, which sends the content through the same rewriting as the cases
    // below. The taken partial goes out of scope with the statement and its temporary file goes
    // with it, which leaves the directory empty for the loop.
    edit_trailer(content, "\nheld 3000\n", "\nheld 3000\n");
    write_file(path_of(NAME), as_bytes(content));
    ASSERT_EQ(store.take(NAME, whole).outcome, TakeOutcome::taken);
  }
  for (const auto& c : cases) {
    for (const bool at_start_up : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (at_start_up ? ", at start-up" : ", taken"));
      ASSERT_EQ(keep(3000).fate, PartialFate::kept);
      std::string content(as_text(read_file(path_of(NAME))));
      c.corrupt(content);
      write_file(path_of(NAME), as_bytes(content));
      if (at_start_up) {
        // The partial is not old, so a count of 1 shows that the sweep also removes what it cannot
        // read.
        EXPECT_EQ(store.remove_expired(), 1u);
      } else {
        const Taken taken = store.take(NAME, whole);
        EXPECT_EQ(taken.outcome, TakeOutcome::unreadable);
        EXPECT_EQ(taken.held, content.size()) << "the whole file, all that can be told";
        EXPECT_FALSE(taken.partial);
      }
      EXPECT_TRUE(directory_entries(tmp.path()).empty());
    }
  }
}

TEST_F(PartialStoreTest, APartialThatDoesNotFitIsNotKept) {
  // Names of one length and partials of one size: every partial file below is `one` bytes.
  std::uint64_t one = 0;
  {
    // Measures the size of a partial file by keeping one in a directory of its own. The trailer
    // adds to the 3000 data bytes, and measuring it spares the test from having to know how much.
    TempDir probe;
    Storage probe_storage(probe.path());
    PartialStore probe_store(probe_storage, {KEEP, SPACE});
    Received r = receive(probe_storage, source, 3000, 3000);
    ASSERT_EQ(probe_store.keep(std::move(r.file), "uno.bin", whole, r.check).fate,
              PartialFate::kept);
    one = std::filesystem::file_size(probe.file(partial_name("uno.bin")));
  }
  enum class Other { none, fresh, expired, same_name };
  // The limit counts whole files, trailer included, and is inclusive: two files fit in 2 * one but
  // not in 2 * one - 1. used is the space taken by other partials and is reported with a refusal.
  // An expired partial makes way first, and one of the same name is left out because it is about
  // to be replaced.
  const struct {
    const char* label;
    Other other;
    std::uint64_t space;
    PartialFate fate;
    std::uint64_t used;
  } cases[] = {
      {"larger than all the space", Other::none, one - 1, PartialFate::over_space, 0},
      {"alone, exactly the space", Other::none, one, PartialFate::kept, 0},
      {"with another, a byte over", Other::fresh, 2 * one - 1, PartialFate::over_space, one},
      {"with another, exactly the space", Other::fresh, 2 * one, PartialFate::kept, 0},
      {"the other expired and goes", Other::expired, one, PartialFate::kept, 0},
      {"the one replaced does not count", Other::same_name, one, PartialFate::kept, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Storage here(dir.path());
    // Two stores with different limits work on one directory. The roomy one puts the other partial
    // in place, so that the limit under test applies to the second keep alone.
    PartialStore roomy(here, {KEEP, SPACE});
    PartialStore tight(here, {KEEP, c.space});
    const std::string other_name = c.other == Other::same_name ? "uno.bin" : "dos.bin";
    const std::string other_path = dir.file(partial_name(other_name));
    if (c.other != Other::none) {
      Received r = receive(here, source, 3000, 3000);
      ASSERT_EQ(roomy.keep(std::move(r.file), other_name, whole, r.check).fate, PartialFate::kept);
      if (c.other == Other::expired) backdate(other_path, KEEP + 60);
    }
    Received r = receive(here, source, 3000, 3000);
    const KeepResult kept = tight.keep(std::move(r.file), "uno.bin", whole, r.check);
    EXPECT_EQ(kept.fate, c.fate) << kept.detail;
    EXPECT_EQ(kept.held, 3000u);
    EXPECT_EQ(kept.used, c.used);
    std::vector<std::string> expected;
    if (c.fate == PartialFate::kept) expected.push_back(partial_name("uno.bin"));
    if (c.other == Other::fresh) expected.push_back(partial_name(other_name));
    // The names are hashes, so the order in which they were added says nothing about their order
    // in the listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directory_entries(dir.path()), expected) << "no temporary file stays behind";
  }
}

TEST_F(PartialStoreTest, NothingIsKeptWhenDisabledOrEmpty) {
  // A zero time or a zero space switches keeping off altogether. The last row has a working store
  // with nothing to save, and it must report empty rather than disabled so that a caller can tell
  // the two apart.
  const struct {
    const char* label;
    PartialSettings settings;
    std::size_t held;
    PartialFate fate;
    bool enabled;
  } cases[] = {
      {"no time", {0.0, SPACE}, 3000, PartialFate::disabled, false},
      {"no space", {KEEP, 0}, 3000, PartialFate::disabled, false},
      {"no bytes", {KEEP, SPACE}, 0, PartialFate::empty, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PartialStore here(storage, c.settings);
    EXPECT_EQ(here.enabled(), c.enabled);
    const KeepResult kept = keep(c.held, NAME, here);
    EXPECT_EQ(kept.fate, c.fate);
    EXPECT_EQ(kept.held, c.held);
    EXPECT_TRUE(directory_entries(tmp.path()).empty());
  }
}

TEST_F(PartialStoreTest, AKeepThatFailsLeavesNothingAndSaysWhy) {
  // In the first row 3000 bytes were hashed but the file has 2000, so the saved state would run
  // ahead of the data. In the second the 3000 bytes exceed a declared size of 2000, which no
  // continuation could complete.
  const struct {
    const char* label;
    std::size_t written;
    FileClaim declared;
  } cases[] = {
      {"the file holds less than was hashed", 2000, whole},
      {"more bytes than the source declared", 3000, {2000, whole.digest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Received r = receive(storage, source, 3000, c.written);
    const KeepResult kept = store.keep(std::move(r.file), NAME, c.declared, r.check);
    EXPECT_EQ(kept.fate, PartialFate::failed);
    EXPECT_FALSE(kept.detail.empty());
    // The temporary file was moved into keep, so a failed keep has to clean it up as well.
    EXPECT_TRUE(directory_entries(tmp.path()).empty());
  }
}

TEST_F(PartialStoreTest, KeepingAgainReplacesThePartial) {
  ASSERT_EQ(keep(3000).fate, PartialFate::kept);
  ASSERT_EQ(keep(5000).fate, PartialFate::kept);
  // Both partials have the same final name and so the same file name: the second takes the place
  // of the first instead of standing beside it.
  EXPECT_EQ(directory_entries(tmp.path()), std::vector<std::string>{partial_name(NAME)});
  const Taken taken = store.take(NAME, whole);
  ASSERT_TRUE(taken.partial);
  EXPECT_EQ(taken.held, 5000u);
  EXPECT_EQ(read_file(taken.partial->file.path()), Bytes(source.begin(), source.begin() + 5000));
}

TEST_F(PartialStoreTest, APartialLockedElsewhereIsLeftAlone) {
  ASSERT_EQ(keep(3000).fate, PartialFate::kept);
  backdate(path_of(NAME), KEEP + 60);  // so that nothing but the lock keeps it
  // A flock lock belongs to the open file description, so this separate open conflicts with the
  // store's own even within one process. That lets the test stand in for another server without a
  // fork.
  const int fd = ::open(path_of(NAME).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A locked partial is reported as none and not as expired, although its time is up: whoever
  // holds the lock decides what becomes of it.
  EXPECT_EQ(store.take(NAME, whole).outcome, TakeOutcome::none);
  EXPECT_EQ(store.remove_expired(), 0u);
  EXPECT_TRUE(exists(path_of(NAME)));
  ::close(fd);
  // Closing the descriptor released the lock, and the same partial is now judged by its age, which
  // shows that nothing else was holding it back.
  EXPECT_EQ(store.take(NAME, whole).outcome, TakeOutcome::expired);
}

TEST_F(PartialStoreTest, RemoveAbandonedNeverRemovesAPartial) {
  ASSERT_EQ(keep(3000).fate, PartialFate::kept);
  // In the partials' namespace and shaped like a temporary file's name: still no temporary.
  const std::string odd = tmp.file(std::string(PARTIAL_PREFIX) + "1-2-3.part");
  write_file(odd, as_bytes("x"));
  // The count is 0 because both files belong to the partial store by their prefix. Without that
  // division, cleaning up temporary files could destroy a partial that a client still means to
  // continue.
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  EXPECT_TRUE(exists(path_of(NAME)));
  EXPECT_TRUE(exists(odd));
  EXPECT_EQ(store.remove_expired(), 1u) << "what the store cannot read is its own to remove";
  EXPECT_FALSE(exists(odd));
  EXPECT_EQ(store.take(NAME, whole).outcome, TakeOutcome::taken);
}

TEST_F(PartialStoreTest, TheTemporaryOfATakeIsAbandonedOnlyOnceItsHolderIsGone) {
  ASSERT_EQ(keep(3000).fate, PartialFate::kept);
  Pipe taken_path;
  // The partial is kept before the fork so that the child finds it on disk. A real second process
  // is needed because the test depends on its holder being killed without any cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another server takes the partial up, and is then killed in the middle of the transfer.
    Storage other(tmp.path());
    PartialStore other_store(other, {KEEP, SPACE});
    const Taken taken = other_store.take(NAME, whole);
    // The child leaves through _exit on each path, so the destructors of the fixture it inherited
    // do not run there and the directory stays intact for the parent.
    if (!taken.partial) ::_exit(1);
    // Sending the path also tells the parent that the take is complete; the newline marks the end
    // of the message, since the child keeps its end of the pipe open while it waits.
    const std::string line = taken.partial->file.path() + "\n";
    if (::write(taken_path.fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(std::exchange(taken_path.fds[1], -1));  // a child that fails ends the read
  std::string temp;
  char c = 0;
  while (::read(taken_path.fds[0], &c, 1) == 1 && c != '\n') temp += c;
  // An empty name means that the child failed before writing. It is killed and reaped before the
  // test gives up, so no process is left behind.
  if (temp.empty()) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the other server took nothing";
  }
  EXPECT_TRUE(exists(temp));
  EXPECT_FALSE(exists(path_of(NAME)));
  // The holder is still alive and paused, so its temporary file counts as in use even though this
  // process did not create it.
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  EXPECT_TRUE(exists(temp));
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits for the child to be gone before checking again, since kill just sends the signal.
  // SIGKILL cannot be caught, so the child removed nothing itself and the file is left for
  // remove_abandoned to find.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(storage.remove_abandoned(), 1u);
  EXPECT_FALSE(exists(temp));
}

}  // namespace
}  // namespace upload::server

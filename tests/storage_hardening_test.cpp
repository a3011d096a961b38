// Storage against other servers on the same directory, against names built to deceive, and
// against a directory that changes while a transfer runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "publishing_sink.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback_peer.hpp"
#include "support/pipe.hpp"
#include "support/raw_client.hpp"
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

std::vector<std::string> entries(const std::string& dir) { return directory_entries(dir); }

// Another server's process on `dir`: a child that runs `take` (true when it took what it holds)
// and then waits, holding it, to be killed without a chance to clean up. Returns its pid once it
// has taken it, or -1.
template <class Take>
pid_t fork_holder(const std::string& dir, Take take) {
  Pipe ready;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    Storage other(dir);
    const auto held = take(other);
    const char byte = held ? 1 : 0;
    if (::write(ready.fds[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  if (::read(ready.fds[0], &byte, 1) != 1 || byte != 1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void kill_holder(pid_t child) {
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(StorageLocks, TwoStoragesOnOneDirectoryKeepEachOthersLiveFiles) {
  TempDir tmp;
  Storage first(tmp.path());
  Storage second(tmp.path());
  StagedFile a = first.stage();
  StagedFile b = second.stage();
  // Same process, same pid in both names: only the locks tell the files are in use.
  EXPECT_EQ(second.remove_abandoned(), 0u);
  EXPECT_EQ(first.remove_abandoned(), 0u);
  EXPECT_TRUE(std::filesystem::exists(a.path()));
  EXPECT_TRUE(std::filesystem::exists(b.path()));
  a.discard();
  b.discard();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(StorageLocks, AMovedStagedFileKeepsItsLockAndPublishingReleasesIt) {
  TempDir tmp;
  Storage storage(tmp.path());
  StagedFile moved = storage.stage();
  StagedFile held = std::move(moved);
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  write_file(held.path(), as_bytes("contenido"));
  EXPECT_EQ(held.publish("final.txt"), 9u);
  EXPECT_EQ(storage.remove_abandoned(), 0u);  // a published name is not a temporary one
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"final.txt"});
}

TEST(StorageLocks, ALiveFileOfAnotherProcessIsKeptAndItsLeftoverRemovedOnceItIsKilled) {
  TempDir tmp;
  Storage storage(tmp.path());
  // Another server's transfer in progress.
  const pid_t child =
      fork_holder(tmp.path(), [](Storage& other) { return std::optional(other.stage()); });
  ASSERT_GT(child, 0);
  const auto live = entries(tmp.path());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  EXPECT_EQ(entries(tmp.path()), live);

  // Killed before it could clean up: the file stays, unlocked, and is taken as abandoned.
  kill_holder(child);
  EXPECT_EQ(entries(tmp.path()), live);
  EXPECT_EQ(storage.remove_abandoned(), 1u);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(StorageLocks, LeftoversAreRemovedAndOtherFilesKept) {
  TempDir tmp;
  Storage storage(tmp.path());
  StagedFile live = storage.stage();
  for (const char* name : {".upload-1-0.part", ".upload-99999-deadbeef-7.part", "a.part",
                           ".upload-1-0.part.txt", "informe.pdf"}) {
    write_file(tmp.file(name), as_bytes("x"));
  }
  std::filesystem::create_directory(tmp.file(".upload-dir.part"));
  EXPECT_EQ(storage.remove_abandoned(), 2u);
  std::vector<std::string> expected = {".upload-1-0.part.txt", ".upload-dir.part", "a.part",
                                       "informe.pdf",
                                       std::filesystem::path(live.path()).filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(tmp.path()), expected);
}

// One transfer of a name among all the servers on a directory.
TEST(NameLocks, OneHolderPerNameAmongStoragesAndNoFileLeftBehind) {
  TempDir tmp;
  Storage first(tmp.path());
  Storage second(tmp.path());
  std::optional<NameLock> held = first.lock_name("informe.pdf");
  ASSERT_TRUE(held);
  EXPECT_FALSE(second.lock_name("informe.pdf"));
  EXPECT_FALSE(first.lock_name("informe.pdf"));
  // Names apart, locks apart, whatever they share.
  std::optional<NameLock> other = second.lock_name("Informe.pdf");
  EXPECT_TRUE(other);
  // Lock files are neither temporary files nor names a client may ask for.
  EXPECT_EQ(first.remove_abandoned(), 0u);
  for (const std::string& entry : entries(tmp.path())) {
    EXPECT_TRUE(file_name_problem(entry)) << entry;
  }
  // A move hands the lock on; only the last holder's release frees the name.
  NameLock moved = std::move(*held);
  held.reset();
  EXPECT_FALSE(second.lock_name("informe.pdf"));
  moved.release();
  std::optional<NameLock> next = second.lock_name("informe.pdf");
  EXPECT_TRUE(next);
  next.reset();
  other.reset();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Another server's process: while it lives its name is refused, also to a starting server's
// clean-up; once it is killed, with no chance to clean up, the name is free again, and the
// lock's file it left is a leftover like a temporary file.
TEST(NameLocks, AnotherProcessHoldsTheNameUntilItDies) {
  TempDir tmp;
  Storage storage(tmp.path());
  const pid_t child =
      fork_holder(tmp.path(), [](Storage& other) { return other.lock_name("datos.bin"); });
  ASSERT_GT(child, 0);
  EXPECT_FALSE(storage.lock_name("datos.bin"));
  EXPECT_TRUE(storage.lock_name("otros.bin"));
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  EXPECT_EQ(entries(tmp.path()).size(), 1u);
  kill_holder(child);
  EXPECT_EQ(entries(tmp.path()).size(), 1u);
  std::optional<NameLock> after = storage.lock_name("datos.bin");
  EXPECT_TRUE(after);
  after.reset();
  EXPECT_TRUE(entries(tmp.path()).empty());

  const pid_t again =
      fork_holder(tmp.path(), [](Storage& other) { return other.lock_name("datos.bin"); });
  ASSERT_GT(again, 0);
  kill_holder(again);
  // Removed, and not counted among the temporary files.
  EXPECT_EQ(storage.remove_abandoned(), 0u);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// A directory that takes no file fails the transfer's own file as well, which tells its client
// why; a lock that cannot be taken in a directory that takes files is the server's to refuse.
TEST(NameLocks, ADirectoryThatTakesNoFileTellsApartALockThatCannotBeTaken) {
  TempDir tmp;
  Storage gone(tmp.file("store"));
  std::filesystem::remove_all(tmp.file("store"));
  try {
    gone.lock_name("x");
    ADD_FAILURE() << "locked in a directory that is gone";
  } catch (const NameLockError& e) {
    ADD_FAILURE() << "not the directory's fault: " << e.what();
  } catch (const FileError&) {
  }

  Storage storage(tmp.path());
  std::filesystem::create_directory(tmp.file(std::string(LOCK_PREFIX) + hashed_name("y")));
  EXPECT_THROW(storage.lock_name("y"), NameLockError);
  EXPECT_TRUE(storage.lock_name("z"));
}

// A name whose lock cannot be taken is refused at the handshake, not received unguarded.
TEST(NameLocks, AServerRefusesANameWhoseLockItCannotTake) {
  testing::ServerProcess server;
  std::filesystem::create_directories(server.file(std::string(LOCK_PREFIX) + hashed_name("y")));
  testing::RawClient client(server.address());
  const auto reply = client.exchange(create_handshake_packet("UPLOAD", "y", "stop_and_wait"));
  ASSERT_TRUE(reply) << server.log();
  EXPECT_TRUE(is_error(*reply));
  EXPECT_EQ(as_text(reply->payload).substr(0, 16), "Servidor ocupado");
  EXPECT_TRUE(server.wait_for_line("No se puede iniciar la transferencia", 10.0)) << server.log();
  EXPECT_TRUE(server.published_files().empty());
}

// Names that would show as something else: refused like names with C0 controls.
TEST(NameCheck, RefusesInvisibleAndControlCharactersBeyondAscii) {
  for (const char* name : {"a\u0085b", "a\u009B2J", "factura\u202Efdp.exe", "a\u200Bb",
                           "\uFEFFnombre", "pa\u00ADla", "a\u2066b\u2069", "a\u2028b"}) {
    const auto problem = file_name_problem(name);
    ASSERT_TRUE(problem.has_value()) << name;
    EXPECT_EQ(*problem, "contiene caracteres de control o invisibles");
  }
  EXPECT_EQ(file_name_problem("a\x1B[2J"), "contiene caracteres de control");
}

TEST(NameCheck, AcceptsVisibleNonAsciiNames) {
  for (const char* name : {"año.txt", "日本語.txt", "ñandú 🎉.bin", "a\u00A0b"}) {
    EXPECT_EQ(file_name_problem(name), std::nullopt) << name;
  }
}

// The directory changes while a transfer runs (another server on it, another transfer, a local
// user): the policy is judged again when the file is published, whatever the handshake found.
struct LateChange {
  const char* label;
  OverwritePolicy policy;
  bool stored_at_the_handshake;
  const char* refusal;
};

void PrintTo(const LateChange& c, std::ostream* os) { *os << c.label; }

class PolicyAtPublication : public ::testing::TestWithParam<LateChange> {};

TEST_P(PolicyAtPublication, RefusesWithThePolicysTextAndLeavesTheNameAsItFoundIt) {
  const LateChange& c = GetParam();
  TempDir tmp;
  const std::string target = tmp.file("f.bin");
  const Bytes theirs = pattern_bytes(500, 2);
  if (c.stored_at_the_handshake) write_file(target, theirs);
  Storage storage(tmp.path());
  ASSERT_EQ(storage.overwrite_refusal(c.policy, "f.bin"), std::nullopt);

  PublishingSink sink(storage, "f.bin", c.policy);
  const Bytes ours = pattern_bytes(3000, 1);
  sink.write(ours);
  ClaimCheck check;
  check.add(ours);
  const FileClaim claim = check.result();
  if (c.stored_at_the_handshake) {
    std::filesystem::remove(target);
  } else {
    write_file(target, theirs);
  }
  const std::string temporary = sink.temporary_path();
  ASSERT_TRUE(std::filesystem::exists(temporary));
  try {
    sink.finish(claim);
    ADD_FAILURE() << "published";
  } catch (const TransferRejected& e) {
    EXPECT_EQ(std::string(e.what()), c.refusal);
  }
  EXPECT_FALSE(sink.verified());
  EXPECT_EQ(sink.detail(), "");
  sink.discard();
  EXPECT_FALSE(std::filesystem::exists(temporary));
  if (c.stored_at_the_handshake) {
    EXPECT_TRUE(entries(tmp.path()).empty());
  } else {
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"f.bin"});
    EXPECT_TRUE(read_file(target) == theirs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyAtPublication,
    ::testing::Values(LateChange{"no_replace_name_made_meanwhile", OverwritePolicy::no_replace,
                                 false, "El archivo ya existe: f.bin"},
                      LateChange{"no_create_name_removed_meanwhile", OverwritePolicy::no_create,
                                 true, "El archivo no existe: f.bin"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace upload::server

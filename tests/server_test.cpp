// Unit tests of the server's parts: the handshake reader, the name checks and the storage
// directory, the per-client queue behind the receive hook, the table of recently finished
// clients, and the command line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client_queue.hpp"
#include "dispatcher_inbox.hpp"
#include "handshake_request.hpp"
#include "recent_clients.hpp"
#include "server_options.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "wire/packet.hpp"

namespace upload::server {
namespace {

using testing::LOOPBACK;

using upload::testing::pattern_bytes;
using upload::testing::read_file;
using upload::testing::TempDir;
using upload::testing::write_file;

// ---------------------------------------------------------------------------------------------
// Handshake text

struct HandshakeCase {
  const char* label;
  std::string text;
  // The fields in order: operation, file name, engine. They hold what the reader makes of the
  // text, so an engine missing from the text appears here as its default, stop_and_wait.
  HandshakeRequest expected;
};

class HandshakeAccepted : public ::testing::TestWithParam<HandshakeCase> {};

// ASSERT comes before the dereference because reading an empty optional is undefined. An accepted
// text must also leave the refusal empty, so that a caller may look at either field and reach the
// same verdict.
TEST_P(HandshakeAccepted, GivesTheFields) {
  const HandshakeParse parsed = parse_handshake(as_bytes(GetParam().text));
  ASSERT_TRUE(parsed.request) << parsed.refusal;
  EXPECT_EQ(*parsed.request, GetParam().expected);
  EXPECT_EQ(parsed.refusal, "");
}

// The first bar ends the operation and the last one starts the engine, so "UPLOAD|a|b|c|sr" gives
// the name "a|b|c". With a single bar the rest is the name, and the engine falls back to
// stop_and_wait, as it does when the field is there but empty. The reader judges neither names nor
// engines: an empty name, odd capitals and a leading blank pass through as sent. The empty name is
// refused by file_name_problem, tested below.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandshakeAccepted,
    ::testing::Values(
        HandshakeCase{"three_fields", "UPLOAD|a.txt|sr", {"UPLOAD", "a.txt", "sr"}},
        HandshakeCase{"engine_kept_as_sent",
                      "UPLOAD|a.txt|Stop_And_Wait",
                      {"UPLOAD", "a.txt", "Stop_And_Wait"}},
        HandshakeCase{"no_engine_field", "UPLOAD|a.txt", {"UPLOAD", "a.txt", "stop_and_wait"}},
        HandshakeCase{"empty_engine_field", "UPLOAD|a.txt|", {"UPLOAD", "a.txt", "stop_and_wait"}},
        HandshakeCase{"bars_inside_the_name", "UPLOAD|a|b|c|sr", {"UPLOAD", "a|b|c", "sr"}},
        HandshakeCase{"empty_name", "UPLOAD||sr", {"UPLOAD", "", "sr"}},
        HandshakeCase{"only_the_operation_and_a_bar", "UPLOAD|", {"UPLOAD", "", "stop_and_wait"}},
        HandshakeCase{
            "utf8_name", "UPLOAD|a\xC3\xB1o.txt|snw", {"UPLOAD", "a\xC3\xB1o.txt", "snw"}},
        HandshakeCase{"engine_with_blank", "UPLOAD|x| sr", {"UPLOAD", "x", " sr"}}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
  const char* label;
  std::string text;
  // The whole text expected, compared exactly, so a change of wording or of the order of the
  // checks shows up here.
  std::string refusal;
};

class HandshakeRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HandshakeRefused, GivesTheRefusal) {
  const HandshakeParse parsed = parse_handshake(as_bytes(GetParam().text));
  EXPECT_FALSE(parsed.request);
  EXPECT_EQ(parsed.refusal, GetParam().refusal);
}

// The two refusals that do not quote what was sent: a text that is not UTF-8 or that has no bar
// cannot be split into fields worth naming.
const std::string NOT_UTF8 = "Handshake inválido: el texto no es UTF-8 válido";
const std::string NO_BAR = "Handshake inválido: se esperaba \"UPLOAD|nombre|protocolo\"";

// These cases pin the order of the checks: UTF-8, then the bar, then the operation. "UPLOAD" alone
// is a known operation and still fails for want of a bar, while "|a.txt|sr" has one and fails for
// its empty operation. The bytes C0 AF are an overlong form of "/" that a lax decoder would turn
// into a path separator. That literal is split in two because a "b" right after \xAF would be read
// as another hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandshakeRefused,
    ::testing::Values(
        RefusalCase{"other_operation", "DOWNLOAD|a.txt|sr", "Operación no soportada: DOWNLOAD"},
        RefusalCase{"operation_in_lower_case", "upload|a.txt|sr", "Operación no soportada: upload"},
        RefusalCase{"empty_operation", "|a.txt|sr", "Operación no soportada: "},
        RefusalCase{"no_bar", "UPLOAD", NO_BAR}, RefusalCase{"empty", "", NO_BAR},
        // UTF-8 comes first, whatever else is wrong with the text.
        RefusalCase{"bad_utf8_in_operation", "\xFF|a|b", NOT_UTF8},
        RefusalCase{"bad_utf8_in_name", "UPLOAD|\xC3|sr", NOT_UTF8},
        RefusalCase{"overlong_slash",
                    "UPLOAD|a\xC0\xAF"
                    "b|sr",
                    NOT_UTF8},
        RefusalCase{"bad_utf8_without_bar", "\xC3", NOT_UTF8}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RefusalText, ShortTextIsUnchanged) {
  EXPECT_EQ(refusal_text("Protocolo desconocido: xyz"), "Protocolo desconocido: xyz");
}

// Each control byte becomes four visible characters, for example the newline 0x0A turns into \x0A,
// while the accented letter, which is two bytes of valid UTF-8, stays as it is.
TEST(RefusalText, ControlCharactersAreEscaped) {
  EXPECT_EQ(refusal_text("Operación no soportada: a\nb\x7F"),
            "Operación no soportada: a\\x0Ab\\x7F");
}

TEST(RefusalText, LongTextFitsOneDatagramWithoutSplittingACharacter) {
  // 1 + 2 * 800 bytes: the cut at MAX_PAYLOAD would fall inside a two-byte character.
  std::string text = "x";
  // The leading "x" shifts the two-byte characters to odd offsets, so after it a character ends at
  // 3, 5, 7 and so on, and an even limit lands in the middle of one. The text has 1601 bytes in
  // all.
  for (int i = 0; i < 800; ++i) text += "\xC3\xB1";
  const std::string cut = refusal_text(text);
  EXPECT_LE(cut.size(), MAX_PAYLOAD);
  // At most one byte may be given up, since backing out of a two-byte character costs no more.
  // Without this lower bound a function that cut far too early, or returned nothing, would pass
  // the other checks.
  EXPECT_GE(cut.size(), MAX_PAYLOAD - 1);
  EXPECT_TRUE(is_valid_utf8(cut));
  // The result must be a plain prefix of the text: nothing is appended to mark the cut.
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  // The header comes on top of the payload, so the finished packet is measured as well as the
  // text.
  EXPECT_LE(create_error_packet(cut).size(), MAX_PACKET_SIZE);
}

// ---------------------------------------------------------------------------------------------
// File names

class AcceptedName : public ::testing::TestWithParam<std::string> {};

TEST_P(AcceptedName, HasNoProblem) {
  const auto problem = file_name_problem(GetParam());
  // The message dereferences the optional only when the expectation has failed, which is when it
  // holds a problem.
  EXPECT_FALSE(problem) << *problem;
}

// Names that lie just inside the rules. Only the exact names "." and ".." are special, so "..."
// and "..a" pass; ".upload" and "upload-1.part" each lack part of the reserved prefix ".upload-";
// "a|b" is a name the handshake reader can produce. The length limit of 255 is reached once with
// one-byte and once with three-byte characters.
INSTANTIATE_TEST_SUITE_P(Names, AcceptedName,
                         ::testing::Values("a.txt", "a\xC3\xB1o.txt", "...", "..a", "a..",
                                           ".hidden", "with space", "-", "a|b", ".upload",
                                           "upload-1.part", std::string(255, 'n'),
                                           // 85 three-byte characters: 255 bytes.
                                           [] {
                                             std::string s;
                                             for (int i = 0; i < 85; ++i) s += "\xE2\x82\xAC";
                                             return s;
                                           }()));

struct BadNameCase {
  const char* label;
  std::string name;
  std::string problem;
};

class RefusedName : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(RefusedName, SaysWhy) {
  const auto problem = file_name_problem(GetParam().name);
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, GetParam().problem);
}

// Each refusal is the exact text of the first problem found, so "../x" is reported for its slash
// and not for its dots. The name with a null byte is built with an explicit length of 3, because a
// string made from the bare literal would end at "a" and be accepted. The delete character, 0x7F,
// counts as a control character although it lies above the printable range.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedName,
    ::testing::Values(
        BadNameCase{"empty", "", "el nombre está vacío"},
        BadNameCase{"dot", ".", "\".\" no es un nombre de archivo"},
        BadNameCase{"dot_dot", "..", "\"..\" no es un nombre de archivo"},
        BadNameCase{"slash", "a/b", "contiene \"/\""},
        BadNameCase{"parent_path", "../x", "contiene \"/\""},
        BadNameCase{"absolute", "/etc/passwd", "contiene \"/\""},
        BadNameCase{"trailing_slash", "dir/", "contiene \"/\""},
        BadNameCase{"backslash", "a\\b", "contiene \"\\\""},
        BadNameCase{"nul_byte", std::string("a\0b", 3), "contiene un byte nulo"},
        BadNameCase{"newline", "a\nb", "contiene caracteres de control"},
        BadNameCase{"escape", "a\x1B[2Jb", "contiene caracteres de control"},
        BadNameCase{"delete", "a\x7F", "contiene caracteres de control"},
        BadNameCase{"too_long", std::string(256, 'n'), "tiene 256 bytes, el máximo es 255"},
        BadNameCase{"too_long_in_bytes_not_characters",
                    [] {
                      std::string s;
                      // 128 characters of two bytes make 256 bytes, one over the limit, although a
                      // count of characters would be well under it.
                      for (int i = 0; i < 128; ++i) s += "\xC3\xB1";
                      return s;
                    }(),
                    "tiene 256 bytes, el máximo es 255"},
        BadNameCase{"not_utf8", "a\xFF", "no es UTF-8 válido"},
        BadNameCase{"truncated_utf8", "a\xC3", "no es UTF-8 válido"},
        BadNameCase{"temporary_file_name", ".upload-123-0000abcd-0.part",
                    "el prefijo \".upload-\" está reservado"},
        BadNameCase{"temporary_prefix", ".upload-", "el prefijo \".upload-\" está reservado"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Storage directory

std::vector<std::string> entries(const std::string& dir) {
  // The iterator gives hidden files too, and temporary names begin with a dot, so leftovers cannot
  // escape the tests that compare this list. It does not descend into subdirectories.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets the tests compare against a fixed list. A dot
  // sorts before letters, so ".upload-1-0.txt" comes ahead of "keep.txt".
  std::sort(names.begin(), names.end());
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  // Must stay above `dir`, whose initializer calls it: members are initialized in the order they
  // are declared. Each test gets a new fixture object and with it a directory of its own.
  TempDir root;
  // Only a path at first. Tests that put something there before making a Storage create the
  // directory themselves; the others leave that to Storage.
  std::string dir = root.file("uploads");
};

TEST_F(StorageTest, CreatesAMissingDirectory) {
  // None of the three levels exists yet, so the parents have to be created along with the last
  // one.
  const std::string nested = root.file("a/b/c");
  Storage storage(nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(entries(nested).empty()) << "the probe file must not stay";
}

TEST_F(StorageTest, RefusesAPathThatIsNotADirectory) {
  // Puts a regular file at the path, so the first Storage finds something that is no directory and
  // the second cannot create one beneath it.
  write_file(dir, as_bytes("x"));
  EXPECT_THROW(Storage{dir}, FileError);
  EXPECT_THROW(Storage{root.file("uploads/below")}, FileError);
}

TEST_F(StorageTest, RefusesADirectoryWithoutWritePermission) {
  // Permission bits do not hold root back, so Storage would succeed and the test would fail for a
  // reason unrelated to it.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0555);
  // Mode 0555 still allows the directory to be listed and entered, so a check that it merely
  // exists would pass. EXPECT is used rather than ASSERT so that a failure still reaches the line
  // that gives the write permission back.
  EXPECT_THROW(Storage{dir}, FileError);
  ::chmod(dir.c_str(), 0755);
}

TEST_F(StorageTest, StagedFileIsATemporaryNameThatNoClientCanUse) {
  Storage storage(dir);
  StagedFile staged = storage.stage();
  const std::string name = std::filesystem::path(staged.path()).filename().string();
  // The temporary file lives in the storage directory itself, which keeps it on the same
  // filesystem as its final name; a rename across filesystems would fail.
  EXPECT_EQ(std::filesystem::path(staged.path()).parent_path(), std::filesystem::path(dir));
  EXPECT_TRUE(std::filesystem::exists(staged.path()));
  // A search from position 0 backwards can match only at the start, so a result of 0 means that
  // the name begins with the prefix.
  EXPECT_EQ(name.rfind(TEMP_PREFIX, 0), 0u) << name;
  // Ties the two halves together: the prefix that stage() uses must be one that the name check
  // refuses, or a client could upload over a transfer in progress.
  EXPECT_TRUE(file_name_problem(name)) << name << " could be asked for by a client";
}

TEST_F(StorageTest, EveryStagedFileHasItsOwnName) {
  Storage storage(dir);
  // All twenty are kept alive together because a dropped one deletes its file, after which its
  // name could be used again without the test noticing. Two equal names would leave fewer than
  // twenty entries.
  std::vector<StagedFile> staged;
  staged.reserve(20);
  for (int i = 0; i < 20; ++i) staged.push_back(storage.stage());
  EXPECT_EQ(entries(dir).size(), 20u);
}

TEST_F(StorageTest, UnpublishedFileIsRemovedOnEveryWayOut) {
  Storage storage(dir);
  {
    // Leaves the scope unpublished with contents in it, so the destructor has to remove a file
    // that is not empty.
    StagedFile dropped = storage.stage();
    write_file(dropped.path(), as_bytes("partial"));
  }
  StagedFile discarded = storage.stage();
  discarded.discard();
  discarded.discard();  // twice is harmless
  StagedFile moved_from = storage.stage();
  // Ownership moves to `target`; from here on `moved_from` must not remove anything when it is
  // destroyed.
  StagedFile target = std::move(moved_from);
  target = storage.stage();  // the file it held goes
  target.discard();
  // Looked at while `discarded`, `moved_from` and `target` are still in scope, so the directory is
  // empty thanks to discard() and the assignment and not to their destructors.
  EXPECT_TRUE(entries(dir).empty());
}

TEST_F(StorageTest, PublishRenamesAndReplacesAnOlderFile) {
  Storage storage(dir);
  write_file(dir + "/f.bin", as_bytes("old contents"));
  StagedFile staged = storage.stage();
  const Bytes data = pattern_bytes(3000);
  write_file(staged.path(), data);
  // publish() returns the size of the stored file, here the 3000 bytes written through the path,
  // which the StagedFile did not write itself.
  EXPECT_EQ(staged.publish("f.bin"), 3000u);
  EXPECT_EQ(read_file(dir + "/f.bin"), data);
  // A single entry shows that the temporary name was renamed and not copied.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"f.bin"});
  staged.discard();  // after publishing: nothing to remove, and the file stays
  EXPECT_TRUE(std::filesystem::exists(dir + "/f.bin"));
}

TEST_F(StorageTest, OfTwoUploadsOfOneNameTheLastToCompleteWins) {
  Storage storage(dir);
  StagedFile first = storage.stage();
  StagedFile second = storage.stage();
  write_file(first.path(), as_bytes("first"));
  write_file(second.path(), as_bytes("second"));
  // The file staged later is published earlier, so the order of completion and the order of
  // staging give different winners: "second" is stored and then replaced by "first".
  second.publish("same");
  first.publish("same");
  const Bytes got = read_file(dir + "/same");
  EXPECT_EQ(std::string(as_text(got)), "first");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"same"});
}

TEST_F(StorageTest, PublishOntoADirectoryFailsAndKeepsNothing) {
  Storage storage(dir);
  std::filesystem::create_directory(dir + "/taken");
  // Makes the directory non-empty, so it cannot be swapped for the file by removing it first.
  std::filesystem::create_directory(dir + "/taken/inside");
  {
    StagedFile staged = storage.stage();
    // A failed publication leaves the StagedFile still owning its temporary file; the end of this
    // block destroys it, and that is what clears the directory before the check below.
    EXPECT_THROW(staged.publish("taken"), FileError);
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"taken"});
}

// What is at the name before the upload is published.
enum class AtTheName { nothing, file, directory, dangling_link };

struct OverwriteCase {
  const char* label;
  OverwritePolicy policy;
  // What put() creates at the name, and what untouched() looks for after a refusal.
  AtTheName before;
  // Expected twice, once from overwrite_refusal() and once as the text of the exception thrown by
  // publish().
  std::optional<std::string> refusal;  // none: published
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.label; }

// Takes the parameter through WithParamInterface because StorageTest already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class PublishUnderAPolicy : public StorageTest,
                            public ::testing::WithParamInterface<OverwriteCase> {
 protected:
  // Needs `dir` to exist already, since none of the branches creates it.
  void put(AtTheName what) {
    const std::string path = dir + "/" + NAME;
    switch (what) {
      case AtTheName::nothing:
        break;
      case AtTheName::file:
        write_file(path, as_bytes(STORED));
        break;
      case AtTheName::directory:
        std::filesystem::create_directory(path);
        break;
      case AtTheName::dangling_link:
        // The target does not exist, so a check that follows links sees nothing here although the
        // name is taken.
        std::filesystem::create_symlink("nowhere", path);
        break;
    }
  }

  // Whether the name still holds what put() made there.
  bool untouched(AtTheName what) const {
    const std::filesystem::path path = dir + "/" + NAME;
    switch (what) {
      case AtTheName::nothing:
        // symlink_status looks at the name itself. Plain exists() follows links and would report a
        // dangling one as absent.
        return !std::filesystem::exists(std::filesystem::symlink_status(path));
      case AtTheName::file:
        // Comparing the contents, and not just the presence, catches a refused upload that had
        // overwritten the file all the same.
        return as_text(read_file(path.string())) == STORED;
      case AtTheName::directory:
        return std::filesystem::is_directory(std::filesystem::symlink_status(path));
      case AtTheName::dangling_link:
        // Both the kind and the target are checked, so a link that was removed and made again to
        // point elsewhere does not count as untouched.
        return std::filesystem::is_symlink(path) &&
               std::filesystem::read_symlink(path) == "nowhere";
    }
    // Reached only with a value outside the enumeration; the four cases above all return.
    return false;
  }

  static constexpr const char* NAME = "f.bin";
  static constexpr std::string_view STORED = "stored before";
};

// The handshake's judgement and the publication's agree, and a refused publication changes
// nothing in the directory but the temporary file, which is the caller's to discard.
TEST_P(PublishUnderAPolicy, JudgedAlikeAtTheHandshakeAndAtThePublication) {
  const OverwriteCase& c = GetParam();
  // put() runs before the Storage is made, so the directory has to be created here; the Storage
  // then takes over one that already has contents.
  std::filesystem::create_directory(dir);
  put(c.before);
  Storage storage(dir);
  // Asked before anything is staged, as at a handshake, when no data has arrived yet.
  EXPECT_EQ(storage.overwrite_refusal(c.policy, NAME), c.refusal);

  StagedFile staged = storage.stage();
  const Bytes data = pattern_bytes(3000);
  write_file(staged.path(), data);
  bool replaced = false;
  if (c.refusal) {
    try {
      // A failure of another kind, such as a FileError that is not a refusal, is not caught here
      // and fails the test. ADD_FAILURE on the next line lets the test go on, so the directory is
      // examined even after an unexpected success.
      staged.publish(NAME, c.policy, &replaced);
      ADD_FAILURE() << "published";
    } catch (const PublicationRefused& e) {
      EXPECT_EQ(e.what(), *c.refusal);
    }
    // A refusal must not consume the data: the caller still owns the complete file and decides
    // what becomes of it.
    EXPECT_EQ(read_file(staged.path()), data) << "the temporary file stays until discarded";
    staged.discard();
    EXPECT_TRUE(untouched(c.before));
  } else {
    EXPECT_EQ(staged.publish(NAME, c.policy, &replaced), data.size());
    EXPECT_EQ(read_file(dir + "/" + NAME), data);
    // The flag says whether the name was taken before, by a dangling link just as by a file.
    EXPECT_EQ(replaced, c.before != AtTheName::nothing);
  }
  // Only a refusal on a free name leaves the directory empty. In the other cases exactly one entry
  // remains, either the old one after a refusal or the new file after publication.
  const auto expected = c.before == AtTheName::nothing && c.refusal
                            ? std::vector<std::string>{}
                            : std::vector<std::string>{NAME};
  EXPECT_EQ(entries(dir), expected);
}

const std::string EXISTS = "El archivo ya existe: f.bin";
const std::string MISSING = "El archivo no existe: f.bin";

// no_replace refuses whatever occupies the name, and no_create refuses only a name that is free. A
// dangling link counts as present for both: the first refuses it, the second replaces it with the
// uploaded file. A directory under `any` is absent from the table because nothing refuses it
// beforehand; the rename itself fails, as the test above for a directory shows with publish()
// given no policy.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishUnderAPolicy,
    ::testing::Values(
        OverwriteCase{"any_new_name", OverwritePolicy::any, AtTheName::nothing, std::nullopt},
        OverwriteCase{"any_over_a_file", OverwritePolicy::any, AtTheName::file, std::nullopt},
        OverwriteCase{"no_replace_new_name", OverwritePolicy::no_replace, AtTheName::nothing,
                      std::nullopt},
        OverwriteCase{"no_replace_file", OverwritePolicy::no_replace, AtTheName::file, EXISTS},
        OverwriteCase{"no_replace_directory", OverwritePolicy::no_replace, AtTheName::directory,
                      EXISTS},
        OverwriteCase{"no_replace_dangling_link", OverwritePolicy::no_replace,
                      AtTheName::dangling_link, EXISTS},
        OverwriteCase{"no_create_new_name", OverwritePolicy::no_create, AtTheName::nothing,
                      MISSING},
        OverwriteCase{"no_create_file", OverwritePolicy::no_create, AtTheName::file, std::nullopt},
        OverwriteCase{"no_create_dangling_link", OverwritePolicy::no_create,
                      AtTheName::dangling_link, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Gives a pid that has just belonged to a process and no longer does. The wait is needed because
// an exited child keeps its pid until its parent collects it.
pid_t finished_child_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of output buffers copied from the parent, which
  // would otherwise print test output twice.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// No file here is locked, so every temporary name goes, whatever pid it holds: the pid of a
// live process may belong to another server's namespace or be a reused number. Files held by a
// StagedFile are covered in storage_hardening_test.
TEST_F(StorageTest, RemovesEveryUnlockedTemporaryFileWhateverItsPid) {
  std::filesystem::create_directory(dir);
  const std::string dead = ".upload-" + std::to_string(finished_child_pid()) + "-1-0.part";
  // The parent of the test process stands for a live process other than this one, so a cleanup
  // that spared the pids of running processes would leave this file behind.
  const std::string alive = ".upload-" + std::to_string(::getppid()) + "-1-0.part";
  const std::string own_pid = ".upload-" + std::to_string(::getpid()) + "-1-0.part";
  for (const auto& name : {dead, alive, own_pid, std::string("keep.txt"),
                           std::string(".upload-x.part"), std::string(".upload-1-0.txt")}) {
    write_file(dir + "/" + name, as_bytes("x"));
  }
  Storage storage(dir);
  // Four of the six go: the three with pids and ".upload-x.part", whose middle is no number at
  // all. ".upload-1-0.txt" has the prefix but not the ending, so both are required. The count also
  // shows that constructing the Storage had removed none of them.
  EXPECT_EQ(storage.remove_abandoned(), 4u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".upload-1-0.txt", "keep.txt"}));
}

// ---------------------------------------------------------------------------------------------
// Client queue

Datagram datagram(std::uint8_t tag, std::uint16_t port = 4000) {
  // The first byte identifies the datagram in the checks and the second is filler, which is why
  // the size is expected to be 2.
  const std::byte bytes[] = {std::byte{tag}, std::byte{0xAB}};
  return Datagram::of(bytes, SocketAddress{LOOPBACK, port});
}

std::uint8_t tag_of(const Datagram& d) { return std::to_integer<std::uint8_t>(d.buffer[0]); }

TEST(ClientQueue, HandsOutDatagramsInOrderWithTheirSource) {
  ClientQueue queue;
  // Each datagram gets its own port as well as its own tag, so a source paired with the wrong
  // contents would be noticed.
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(datagram(i, 4000 + i)));
  // Taken after the pushes: the hook reads the queue itself and not a copy of its own. It is how
  // an engine receives, with the wait in seconds as its argument.
  const RecvHook hook = queue.hook();
  for (std::uint8_t i = 0; i < 5; ++i) {
    const Datagram d = hook(1.0);
    EXPECT_EQ(tag_of(d), i);
    EXPECT_EQ(d.size, 2u);
    EXPECT_EQ(d.source, (SocketAddress{LOOPBACK, static_cast<std::uint16_t>(4000 + i)}));
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ClientQueue, KeepsOrderWhileGrowingAcrossTheRingsWrap) {
  // The capacity is above anything this test reaches, so no push is dropped. Each round adds 100
  // and takes 37, a gain of 63, and the peak is 5 * 63 + 100 = 415 in the last round.
  ClientQueue queue(1000);
  // Tags are one byte and 600 datagrams pass through, so both counters run past 255 and start
  // again at 0. They wrap alike, and the comparison holds across the wrap.
  std::uint8_t next_in = 0;
  std::uint8_t next_out = 0;
  // Interleaved so that the ring is partly consumed, with its head moved, each time it grows.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.push(datagram(next_in++)));
    for (int i = 0; i < 37; ++i) ASSERT_EQ(tag_of(queue.pop(0)), next_out++);
  }
  while (queue.size() > 0) ASSERT_EQ(tag_of(queue.pop(0)), next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(ClientQueue, DropsWhenFullAndCountsIt) {
  ClientQueue queue(3);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(queue.push(datagram(i)));
  // The newcomer is refused and the queued ones stay, so the tags that come out later are 0, 1, 2
  // and 3 without the 9.
  EXPECT_FALSE(queue.push(datagram(9)));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(tag_of(queue.pop(0)), 0);
  EXPECT_TRUE(queue.push(datagram(3)));  // room again
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(tag_of(queue.pop(0)), i);
}

TEST(ClientQueue, EmptyWaitEndsWithReceiveTimeout) {
  ClientQueue queue;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(queue.pop(0.05), ReceiveTimeout);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound is a little under the 0.05 asked for, to allow for timer rounding. The upper
  // one is generous because it is there to catch a wait that hangs and not a busy machine.
  EXPECT_GE(waited, 0.04);
  EXPECT_LT(waited, 5.0);
  // Zero and negative waits mean "do not wait": on an empty queue they must end with the same
  // exception and must not be taken for a wait without end.
  EXPECT_THROW(queue.pop(0), ReceiveTimeout);
  EXPECT_THROW(queue.pop(-1), ReceiveTimeout);
}

TEST(ClientQueue, DatagramPushedDuringTheWaitEndsIt) {
  ClientQueue queue;
  std::thread feeder([&] {
    // Gives the main thread time to block in pop(). If the push came first after all, pop() would
    // find the datagram waiting and the test would still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(datagram(7));
  });
  EXPECT_EQ(tag_of(queue.pop(30.0)), 7);
  feeder.join();
}

TEST(ClientQueue, StopEndsABlockedWaitWithInterrupted) {
  ClientQueue queue;
  // Written by the worker and read by the main thread. The exception is caught inside the worker
  // because one that leaves a thread's function terminates the program.
  std::atomic<bool> interrupted{false};
  std::thread worker([&] {
    try {
      queue.pop(60.0);
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The clock runs from stop() to the end of the worker, so the limit of 10 seconds tells a real
  // wake-up from a wait that ran out its 60.
  const auto start = std::chrono::steady_clock::now();
  queue.stop();
  worker.join();
  EXPECT_TRUE(interrupted);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
}

TEST(ClientQueue, AfterStopNothingIsHandedOutOrTaken) {
  ClientQueue queue;
  // Left in the queue on purpose: stopping takes precedence over datagrams that are already
  // waiting.
  queue.push(datagram(1));
  queue.stop();
  EXPECT_THROW(queue.pop(1.0), Interrupted);
  EXPECT_FALSE(queue.push(datagram(2)));
  // Interrupted is no SocketError: an engine must not take it for a failed wait.
  try {
    // The handlers below are tried in order, so the one for SocketError has to come first: if
    // Interrupted were derived from it, that handler would take the exception and fail the test.
    queue.hook()(0);
    FAIL() << "no exception";
  } catch (const SocketError&) {
    FAIL() << "Interrupted was taken for a SocketError";
  } catch (const Interrupted&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Datagrams handed back to the dispatcher

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 makes poll() report the present state without waiting, so the helper can also
  // show that nothing is there.
  return ::poll(&p, 1, 0) == 1;
}

TEST(DispatcherInbox, ReadableExactlyWhileDatagramsWaitAndHandsThemOutInOrder) {
  DispatcherInbox inbox;
  std::vector<Datagram> out;
  // Taking from an empty inbox returns at once and does not block on the descriptor.
  inbox.take(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(readable(inbox.fd()));
  std::thread worker([&] {
    EXPECT_TRUE(inbox.push(datagram(1)));
    EXPECT_TRUE(inbox.push(datagram(2)));
  });
  // Joined before the descriptor is looked at, so both pushes are complete and the result does not
  // depend on scheduling.
  worker.join();
  EXPECT_TRUE(readable(inbox.fd()));
  // One call takes everything that waits and clears the readiness with it. If the descriptor
  // stayed readable, a poll loop over it would spin; if it were cleared with a datagram left
  // inside, that datagram would lie unnoticed.
  inbox.take(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(tag_of(out[0]), 1);
  EXPECT_EQ(tag_of(out[1]), 2);
  EXPECT_FALSE(readable(inbox.fd()));
  // `out` still holds two datagrams here and must come back empty: take() replaces the contents of
  // the vector and does not append to them.
  inbox.take(out);
  EXPECT_TRUE(out.empty());
}

TEST(DispatcherInbox, DropsBeyondItsCapacity) {
  DispatcherInbox inbox;
  for (std::size_t i = 0; i < DispatcherInbox::CAPACITY; ++i) ASSERT_TRUE(inbox.push(datagram(1)));
  EXPECT_FALSE(inbox.push(datagram(2)));
  std::vector<Datagram> out;
  inbox.take(out);
  EXPECT_EQ(out.size(), DispatcherInbox::CAPACITY);
  // Emptying the inbox makes room again, so a full one refuses newcomers just until the next
  // take().
  EXPECT_TRUE(inbox.push(datagram(3)));
}

// ---------------------------------------------------------------------------------------------
// Recently finished clients

const SocketAddress A{LOOPBACK, 1001};
// The three share one address and differ in the port, so the tests also show that clients behind
// the same address are told apart.
const SocketAddress B{LOOPBACK, 1002};
const SocketAddress C{LOOPBACK, 1003};

TEST(RecentClients, RememberedForTheTimeToLiveOnly) {
  // The table is given the time by its caller and these tests pass invented seconds, so nothing
  // here has to sleep.
  RecentClients recent(30.0);
  recent.add(A, 100.0);
  EXPECT_TRUE(recent.contains(A, 100.0));
  EXPECT_TRUE(recent.contains(A, 129.9));
  EXPECT_FALSE(recent.contains(B, 110.0));
  // The end is exclusive: added at 100 with 30 seconds to live, the client is known at 129.9 and
  // unknown at exactly 130.
  EXPECT_FALSE(recent.contains(A, 130.0));
  // The expired entry no longer counts towards the size once it has been looked up.
  EXPECT_EQ(recent.size(), 0u);
}

TEST(RecentClients, AddedAgainLivesFromTheLaterTime) {
  RecentClients recent(30.0);
  recent.add(A, 100.0);
  recent.add(A, 120.0);
  // 140 lies past the end of the first addition, 130, and before that of the second, 150. An
  // expiry still tied to the first addition would forget the client too early.
  EXPECT_TRUE(recent.contains(A, 140.0));
  EXPECT_FALSE(recent.contains(A, 150.0));
}

TEST(RecentClients, RemovedIsForgotten) {
  RecentClients recent(30.0);
  recent.add(A, 100.0);
  recent.remove(A);
  EXPECT_FALSE(recent.contains(A, 100.0));
  recent.add(A, 110.0);  // and may come back
  EXPECT_TRUE(recent.contains(A, 111.0));
}

TEST(RecentClients, AtCapacityTheOldestGoesFirst) {
  RecentClients recent(30.0, 2);
  recent.add(A, 100.0);
  recent.add(B, 101.0);
  // The third addition exceeds the capacity of 2 while none has expired, so the entry from 100.0
  // has to make way.
  recent.add(C, 102.0);
  EXPECT_FALSE(recent.contains(A, 103.0));
  EXPECT_TRUE(recent.contains(B, 103.0));
  EXPECT_TRUE(recent.contains(C, 103.0));
  EXPECT_EQ(recent.size(), 2u);
}

TEST(RecentClients, ChurnOfOneClientStaysBounded) {
  RecentClients recent(30.0, 4);
  for (int i = 0; i < 10000; ++i) {
    // All 10000 additions fall within about 10 seconds, less than the time to live, so expiry
    // cannot clear up after them. Whatever a removed entry leaves behind must neither pile up nor
    // push out the client added afterwards.
    recent.add(A, 100.0 + i * 0.001);
    recent.remove(A);
  }
  recent.add(B, 111.0);
  EXPECT_TRUE(recent.contains(B, 112.0));
  EXPECT_LE(recent.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Command line

CommandLine parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, Defaults) {
  // The arguments go in without a program name, so an empty list is the bare command.
  const CommandLine c = parse({});
  EXPECT_FALSE(c.help);
  EXPECT_EQ(c.options.host, "127.0.0.1");
  EXPECT_EQ(c.options.port, 9000);
  EXPECT_EQ(c.options.dir, "uploads");
  EXPECT_EQ(c.options.max_transfers, 64u);
  // 0 is kept as the mark of "not given": the command line refuses it as a value, so it cannot be
  // typed by a user.
  EXPECT_EQ(c.options.loop_threads, 0u);  // one per hardware thread
  EXPECT_EQ(c.options.window_memory_mib, 256u);
  EXPECT_DOUBLE_EQ(c.options.keep_partials_hours, 24.0);
  EXPECT_EQ(c.options.partial_space_mib, 10240u);
  EXPECT_EQ(c.options.overwrite, OverwritePolicy::any);
  EXPECT_FALSE(c.options.verbose);
  EXPECT_FALSE(c.options.quiet);
}

TEST(CommandLine, ShortAndLongForms) {
  // Separate values, long names, "=" and values joined to the short letter must all lead to the
  // same options.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-H", "0.0.0.0", "-p", "0", "-d", "/srv/in", "-m", "3", "-v"},
           {"--host", "0.0.0.0", "--port", "0", "--dir", "/srv/in", "--max-transfers", "3",
            "--verbose"},
           {"--host=0.0.0.0", "--port=0", "--dir=/srv/in", "--max-transfers=3", "--verbose"},
           {"-H0.0.0.0", "-p0", "-d/srv/in", "-m3", "-v"}}) {
    const ServerOptions o = parse(args).options;
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.dir, "/srv/in");
    EXPECT_EQ(o.max_transfers, 3u);
    EXPECT_TRUE(o.verbose);
  }
}

TEST(CommandLine, NumbersAtTheirBounds) {
  EXPECT_EQ(parse({"-p", "65535"}).options.port, 65535);
  // A plus sign and leading zeros are allowed in whole numbers, and the value is read as decimal:
  // 0080 is 80 and not an octal number. Hours are stricter and refuse the sign.
  EXPECT_EQ(parse({"-p", "+0080"}).options.port, 80);
  EXPECT_EQ(parse({"-m", "1"}).options.max_transfers, 1u);
  EXPECT_EQ(parse({"-m", std::to_string(MAX_TRANSFERS_LIMIT)}).options.max_transfers,
            MAX_TRANSFERS_LIMIT);
  EXPECT_EQ(parse({"--loop-threads", "1"}).options.loop_threads, 1u);
  EXPECT_EQ(parse({"--loop-threads=1024"}).options.loop_threads, 1024u);
  // Zero is a valid size, unlike the counts above, which start at 1.
  EXPECT_EQ(parse({"--window-memory", "0"}).options.window_memory_mib, 0u);
  EXPECT_EQ(parse({"--window-memory=1048576"}).options.window_memory_mib, 1048576u);
  EXPECT_EQ(parse({"--partial-space", "0"}).options.partial_space_mib, 0u);
  // 1073741824 MiB is 2^30 MiB, or 2^50 bytes, so the product in bytes needs a 64-bit type.
  EXPECT_EQ(parse({"--partial-space=1073741824"}).options.partial_space_mib, 1073741824u);
  // Hours may be fractions, written as in the C locale.
  const std::pair<const char*, double> hours[] = {
      {"0", 0.0},   {"0.5", 0.5},       {".25", 0.25},        {"1.", 1.0},
      {"007", 7.0}, {"87600", 87600.0}, {"87600.0", 87600.0},
  };
  // The upper bound is inclusive: 87600 hours are 10 years of 365 days, and 87600.5 is refused
  // further down. A missing digit on either side of the point is accepted, though not on both.
  for (const auto& [text, value] : hours) {
    EXPECT_DOUBLE_EQ(parse({"--keep-partials", text}).options.keep_partials_hours, value) << text;
  }
}

// Given, or a quarter of -m, at least 1.
TEST(CommandLine, TransfersPerSource) {
  const auto limit = [](std::vector<std::string> args) {
    return per_source_limit(parse(std::move(args)).options);
  };
  // The default of 64 transfers divided by 4.
  EXPECT_EQ(limit({}), 16u);
  EXPECT_EQ(limit({"-m", "1024"}), 256u);
  // The division rounds down, so 7 gives 1; 3 would give 0 and is raised to 1, since a limit of 0
  // would refuse everybody.
  EXPECT_EQ(limit({"-m", "7"}), 1u);
  EXPECT_EQ(limit({"-m", "3"}), 1u);
  // A given limit is taken as it stands, even above the total of -m; it is not cut down to 3.
  EXPECT_EQ(limit({"-m", "3", "-s", "5"}), 5u);
  EXPECT_EQ(limit({"--max-per-source", "1024"}), 1024u);
  EXPECT_EQ(limit({"--max-per-source=2", "-m", "100"}), 2u);
}

TEST(CommandLine, OverwritePolicy) {
  // Repeating the same option is no conflict. The abbreviation works because "--no-cr" fits one
  // option alone, while "--no-" fits several and is refused.
  const std::pair<std::vector<std::string>, OverwritePolicy> cases[] = {
      {{"--no-replace"}, OverwritePolicy::no_replace},
      {{"--no-create"}, OverwritePolicy::no_create},
      {{"--no-replace", "-d", "x", "--no-replace"}, OverwritePolicy::no_replace},
      {{"--no-cr"}, OverwritePolicy::no_create},  // getopt's unambiguous abbreviation
  };
  for (const auto& [args, policy] : cases) {
    EXPECT_EQ(parse(args).options.overwrite, policy) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, Help) {
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-V"}).version);
  EXPECT_TRUE(parse({"--version"}).version);
  // Upper and lower case are different options: -v asks for more output and must not be taken for
  // the version.
  EXPECT_FALSE(parse({"-v"}).version);
}

TEST(CommandLine, SourceLimit) {
  // Built without the parser, which shows that the quarter is worked out by per_source_limit() and
  // not stored while parsing: 40 gives 10.
  ServerOptions plain;
  plain.max_transfers = 40;
  EXPECT_EQ(per_source_limit(plain), 10u);
  const ServerOptions off = parse({"-m", "40", "--no-source-limit"}).options;
  EXPECT_FALSE(off.source_limit);
  // With the limit per source switched off the function returns the whole of -m, so callers can
  // compare against it without a special case.
  EXPECT_EQ(per_source_limit(off), 40u);
  EXPECT_EQ(per_source_limit(parse({"-m", "40", "-s", "3"}).options), 3u);
}

// getopt keeps its position in global variables. If the parser did not reset them, the second call
// would start where the first ended and miss its arguments.
TEST(CommandLine, CanBeParsedAgain) {
  EXPECT_EQ(parse({"-p", "1"}).options.port, 1);
  EXPECT_EQ(parse({"-p", "2"}).options.port, 2);
}

struct BadCommandLine {
  const char* label;
  std::vector<std::string> args;
  std::string message;
};

class CommandLineError : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(CommandLineError, SaysWhatIsWrong) {
  try {
    parse(GetParam().args);
    // Reports a command line that was wrongly accepted. An exception other than UsageError is not
    // caught here and fails the test as well.
    FAIL() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// The ends of both ranges are part of the messages, so a changed limit has to be changed here too.
// BAD_COUNT serves -m, -s and --loop-threads, which share the range from 1 to 1024.
const std::string BAD_PORT = "(debe ser un número entre 0 y 65535)";
const std::string BAD_COUNT = "(debe ser un número entre 1 y 1024)";

// Builds the message around the value exactly as typed, with blanks and signs kept, so the user
// can see what was wrong with it.
std::string bad_hours(const std::string& typed) {
  return "tiempo de parciales inválido: '" + typed +
         "' (debe ser un número de horas entre 0 y 87600)";
}

std::string bad_space(const std::string& typed) {
  return "espacio para parciales inválido: '" + typed +
         "' (debe ser un número de MiB entre 0 y 1073741824)";
}

// Values that a library conversion would let through are refused: "1e3", "inf", "nan" and "0x10"
// for hours, a leading blank, and trailing letters as in "80x". The number of twenty nines exceeds
// 64 bits and must be called invalid, not wrapped into range. In "-p -1" the dash belongs to the
// value, because -p takes whatever follows. The two overwrite options give one message in either
// order, and leftover words are reported together, joined by blanks.
INSTANTIATE_TEST_SUITE_P(
    Args, CommandLineError,
    ::testing::Values(
        BadCommandLine{
            "verbose_and_quiet", {"-v", "-q"}, "-v/--verbose y -q/--quiet no pueden usarse juntos"},
        BadCommandLine{"unknown_short", {"-x"}, "opción no reconocida: -x"},
        BadCommandLine{"unknown_long", {"--colour"}, "opción no reconocida: --colour"},
        BadCommandLine{"missing_value_short", {"-p"}, "la opción -p necesita un valor"},
        BadCommandLine{"missing_value_long", {"--dir"}, "la opción --dir necesita un valor"},
        BadCommandLine{"port_word", {"-p", "abc"}, "puerto inválido: 'abc' " + BAD_PORT},
        BadCommandLine{"port_trailing", {"-p", "80x"}, "puerto inválido: '80x' " + BAD_PORT},
        BadCommandLine{"port_empty", {"--port="}, "puerto inválido: '' " + BAD_PORT},
        BadCommandLine{"port_blank", {"-p", " 80"}, "puerto inválido: ' 80' " + BAD_PORT},
        BadCommandLine{"port_negative", {"-p", "-1"}, "puerto inválido: '-1' " + BAD_PORT},
        BadCommandLine{"port_too_big", {"-p", "65536"}, "puerto inválido: '65536' " + BAD_PORT},
        BadCommandLine{"port_huge",
                       {"-p", "99999999999999999999"},
                       "puerto inválido: '99999999999999999999' " + BAD_PORT},
        BadCommandLine{
            "count_zero", {"-m", "0"}, "número de transferencias inválido: '0' " + BAD_COUNT},
        BadCommandLine{"count_too_big",
                       {"-m", "1025"},
                       "número de transferencias inválido: '1025' " + BAD_COUNT},
        BadCommandLine{
            "count_word", {"-m", "many"}, "número de transferencias inválido: 'many' " + BAD_COUNT},
        BadCommandLine{"per_source_and_none",
                       {"-s", "2", "--no-source-limit"},
                       "las opciones -s/--max-per-source y --no-source-limit son excluyentes"},
        BadCommandLine{"source_limit_given_a_value",
                       {"--no-source-limit=1"},
                       "la opción --no-source-limit no admite un valor"},
        BadCommandLine{"per_source_zero",
                       {"-s", "0"},
                       "número de transferencias por dirección inválido: '0' " + BAD_COUNT},
        BadCommandLine{"per_source_too_big",
                       {"--max-per-source", "1025"},
                       "número de transferencias por dirección inválido: '1025' " + BAD_COUNT},
        BadCommandLine{"loop_threads_zero",
                       {"--loop-threads", "0"},
                       "número de hilos inválido: '0' " + BAD_COUNT},
        BadCommandLine{"loop_threads_too_big",
                       {"--loop-threads=1025"},
                       "número de hilos inválido: '1025' " + BAD_COUNT},
        BadCommandLine{"window_memory_negative",
                       {"--window-memory", "-1"},
                       "memoria de ventanas inválida: '-1' (debe ser un número de MiB entre 0 y "
                       "1048576)"},
        BadCommandLine{"window_memory_too_big",
                       {"--window-memory=1048577"},
                       "memoria de ventanas inválida: '1048577' (debe ser un número de MiB entre 0 "
                       "y 1048576)"},
        BadCommandLine{"keep_partials_negative", {"--keep-partials", "-1"}, bad_hours("-1")},
        BadCommandLine{"keep_partials_word", {"--keep-partials", "day"}, bad_hours("day")},
        BadCommandLine{"keep_partials_exponent", {"--keep-partials=1e3"}, bad_hours("1e3")},
        BadCommandLine{"keep_partials_infinite", {"--keep-partials=inf"}, bad_hours("inf")},
        BadCommandLine{"keep_partials_nan", {"--keep-partials=nan"}, bad_hours("nan")},
        BadCommandLine{"keep_partials_hexadecimal", {"--keep-partials=0x10"}, bad_hours("0x10")},
        BadCommandLine{"keep_partials_signed", {"--keep-partials=+1"}, bad_hours("+1")},
        BadCommandLine{"keep_partials_comma", {"--keep-partials=1,5"}, bad_hours("1,5")},
        BadCommandLine{"keep_partials_two_points", {"--keep-partials=1.2.3"}, bad_hours("1.2.3")},
        BadCommandLine{"keep_partials_point_only", {"--keep-partials=."}, bad_hours(".")},
        BadCommandLine{"keep_partials_blank", {"--keep-partials", " 1"}, bad_hours(" 1")},
        BadCommandLine{"keep_partials_empty", {"--keep-partials="}, bad_hours("")},
        BadCommandLine{"keep_partials_too_long", {"--keep-partials=87600.5"}, bad_hours("87600.5")},
        BadCommandLine{"keep_partials_missing",
                       {"--keep-partials"},
                       "la opción --keep-partials necesita un valor"},
        BadCommandLine{"partial_space_negative", {"--partial-space", "-1"}, bad_space("-1")},
        BadCommandLine{"partial_space_word", {"--partial-space", "lots"}, bad_space("lots")},
        BadCommandLine{"partial_space_fraction", {"--partial-space=1.5"}, bad_space("1.5")},
        BadCommandLine{"partial_space_exponent", {"--partial-space=1e3"}, bad_space("1e3")},
        BadCommandLine{
            "partial_space_too_big", {"--partial-space=1073741825"}, bad_space("1073741825")},
        BadCommandLine{"partial_space_huge",
                       {"--partial-space=99999999999999999999"},
                       bad_space("99999999999999999999")},
        BadCommandLine{"partial_space_empty", {"--partial-space="}, bad_space("")},
        BadCommandLine{"no_replace_and_no_create",
                       {"--no-replace", "--no-create"},
                       "las opciones --no-replace y --no-create son excluyentes"},
        BadCommandLine{"no_create_and_no_replace_apart",
                       {"--no-create", "-v", "--no-replace"},
                       "las opciones --no-replace y --no-create son excluyentes"},
        BadCommandLine{"no_replace_with_value",
                       {"--no-replace=yes"},
                       "la opción --no-replace no admite un valor"},
        BadCommandLine{
            "no_create_with_value", {"--no-create="}, "la opción --no-create no admite un valor"},
        BadCommandLine{"no_prefix_ambiguous", {"--no-"}, "opción no reconocida: --no-"},
        BadCommandLine{
            "empty_dir", {"-d", ""}, "el directorio de almacenamiento no puede ser vacío"},
        BadCommandLine{
            "positional", {"-v", "extra", "more"}, "argumentos no reconocidos: extra more"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace upload::server

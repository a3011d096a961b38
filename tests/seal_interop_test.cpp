// Our handshake and transport against an independent Noise implementation: dissononce (Debian's
// python3-dissononce), run as a child process by tests/support/noise_peer.py and spoken to over
// pipes. Each protocol is run with us as the initiator and with us as the responder, through the
// handshake and a few transport messages each way; skipped when dissononce is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "seal/noise_handshake.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"
#include "support/hex.hpp"

namespace {

using upload::as_bytes;
using upload::Bytes;
using upload::ByteView;
using upload::testing::from_hex;
using upload::testing::to_hex;
using namespace upload::seal;

// Debian installs dissononce for its own interpreter, whatever python3 comes first in PATH.
constexpr const char* PYTHON = "/usr/bin/python3";

// __FILE__ is the path given to the compiler, so the source tree must still be in place when the
// test runs, and a relative path is resolved against the working directory.
std::string peer_script() {
  return (std::filesystem::path(__FILE__).parent_path() / "support" / "noise_peer.py").string();
}

// The exit status of a bare import is the answer. A missing interpreter also gives a nonzero
// status, so that case skips the tests as well.
bool dissononce_installed() {
  const std::string command = std::string(PYTHON) + " -c 'import dissononce' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The peer as a child process: one command line written, one answer line read.
class Peer {
 public:
  // Makes one pipe for each direction, forks, and runs the script with the child's standard input
  // and output on those pipes. The arguments are taken by value because execv wants writable char
  // pointers.
  explicit Peer(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child closes the pipe ends it was born with once they are copied to 0 and 1. If it kept
    // the write end of its own input, it would never see end of file there. If execv fails, _exit
    // leaves without running the test program's exit handlers.
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(PYTHON));
      for (std::string& arg : args) argv.push_back(arg.data());
      // execv finds the end of the list by this null pointer.
      argv.push_back(nullptr);
      ::execv(PYTHON, argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has just closed the child's ends. An open copy of the answer pipe's write end
    // would keep ask waiting for ever after the child had died.
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  // The order matters: closing the command stream gives the child end of file, and only then does
  // waitpid wait for it. Waiting first would hang on a child that is itself waiting for a command.
  ~Peer() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would close the same streams and wait for the same child a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string ask(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    // A stream on a pipe is buffered, so without the flush the command could stay here while both
    // processes wait for each other.
    std::fflush(in_);
    std::string line;
    // The character is kept as an int so that EOF differs from byte 0xff. A child that has ended
    // gives an empty or cut line, which the caller's comparison then rejects.
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) {
      line += static_cast<char>(c);
    }
    return line;
  }
  // Hex keeps a payload on one line, since raw bytes could contain the newline that ends a
  // command.
  std::string write(ByteView payload) { return ask("write " + to_hex(payload)); }
  std::string read(ByteView message) { return ask("read " + to_hex(message)); }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

struct Case {
  Protocol protocol;
  Role our_role;
};

const char* PSK_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const Bytes PROLOGUE =
    Bytes(as_bytes("UPLOAD|a.txt|sr").begin(), as_bytes("UPLOAD|a.txt|sr").end());

std::optional<Key> psk_for(const Protocol& protocol, const char* hex) {
  if (protocol.pattern != Pattern::nn_psk0) return std::nullopt;
  const Bytes bytes = from_hex(hex);
  // The span has a fixed length of 32 and does not check the source, so the hex text must have at
  // least 64 digits.
  return Key(std::span<const std::byte, 32>(bytes.data(), 32));
}

Peer start_peer(const Protocol& protocol, Role their_role, const char* psk_hex) {
  // The script gets the same number of arguments for each pattern, with "-" in the psk's place for
  // NN. Peer cannot be copied, so it has to be returned as a temporary, which is built directly in
  // the caller's variable.
  return Peer({peer_script(), their_role == Role::initiator ? "initiator" : "responder",
               protocol_name(protocol), to_hex(PROLOGUE),
               protocol.pattern == Pattern::nn_psk0 ? psk_hex : "-"});
}

class Dissononce : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no child is started.
    if (!dissononce_installed()) {
      GTEST_SKIP() << "dissononce is not installed (Debian package python3-dissononce)";
    }
  }
};

TEST_P(Dissononce, HandshakeAndTransportInteroperate) {
  const Case& c = GetParam();
  const bool we_initiate = c.our_role == Role::initiator;
  Peer peer = start_peer(c.protocol, we_initiate ? Role::responder : Role::initiator, PSK_HEX);
  HandshakeState ours({c.protocol, c.our_role, PROLOGUE, psk_for(c.protocol, PSK_HEX), {}});
  const Bytes first_payload(as_bytes("UPLOAD|a.txt|sr").begin(), as_bytes("UPLOAD|a.txt|sr").end());
  const Bytes second_payload(as_bytes("OK").begin(), as_bytes("OK").end());

  if (we_initiate) {
    // Our message is written first, then the peer decrypts it and answers with the payload in hex.
    // ASSERT is used because the later steps make no sense after a failed one.
    ASSERT_EQ(peer.read(ours.write_message(first_payload)), to_hex(first_payload));
    const std::string message2 = peer.write(second_payload);
    ASSERT_EQ(ours.read_message(from_hex(message2)), second_payload);
  } else {
    const std::string message1 = peer.write(first_payload);
    ASSERT_EQ(ours.read_message(from_hex(message1)), first_payload);
    ASSERT_EQ(peer.read(ours.write_message(second_payload)), to_hex(second_payload));
  }
  const TransportKeys keys = ours.split();
  // Equal hashes mean that both implementations mixed in the same prologue, keys and ciphertexts.
  EXPECT_EQ(peer.ask("hash"), to_hex(keys.handshake_hash));

  Sealer sealer(c.protocol.cipher, keys.send);
  Opener opener(c.protocol.cipher, keys.receive);
  // The peer is never told a packet number and counts for itself, separately in each direction.
  // The loop must therefore start at 0 and leave no gap.
  for (std::uint64_t pn = 0; pn < 3; ++pn) {
    SCOPED_TRACE("packet " + std::to_string(pn));
    const std::string text = "packet " + std::to_string(pn) + " of a sealed transfer";
    const ByteView plaintext = as_bytes(text);
    Bytes sealed(plaintext.size() + TAG_SIZE);
    sealer.seal(pn, {}, plaintext, sealed);
    EXPECT_EQ(peer.read(sealed), to_hex(plaintext));
    const Bytes theirs = from_hex(peer.write(plaintext));
    Bytes opened(theirs.size());
    // The buffer has the sealed size, while open returns the plaintext's length, 16 bytes less;
    // the resize below cuts off the rest before the comparison.
    ASSERT_EQ(opener.open(pn, {}, theirs, opened), plaintext.size());
    opened.resize(plaintext.size());
    EXPECT_EQ(to_hex(opened), to_hex(plaintext));
  }
}

// A dissononce initiator with another psk: our responder rejects its message 1.
TEST(DissononcePsk, ResponderRejectsAnotherPsk) {
  if (!dissononce_installed()) {
    GTEST_SKIP() << "dissononce is not installed (Debian package python3-dissononce)";
  }
  for (const Cipher cipher : {Cipher::chacha_poly, Cipher::aes_gcm}) {
    const Protocol protocol{Pattern::nn_psk0, cipher};
    SCOPED_TRACE(protocol_name(protocol));
    // Differs from PSK_HEX in the first byte only, ff instead of 00.
    Peer peer = start_peer(protocol, Role::initiator,
                           "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    HandshakeState ours({protocol, Role::responder, PROLOGUE, psk_for(protocol, PSK_HEX), {}});
    EXPECT_FALSE(ours.read_message(from_hex(peer.write({}))));
    EXPECT_EQ(ours.step(), HandshakeState::Step::failed);
  }
}

// Two patterns, two ciphers and two roles give eight cases.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Pattern pattern : {Pattern::nn, Pattern::nn_psk0}) {
    for (const Cipher cipher : {Cipher::chacha_poly, Cipher::aes_gcm}) {
      for (const Role role : {Role::initiator, Role::responder}) {
        all.push_back({{pattern, cipher}, role});
      }
    }
  }
  return all;
}

// Test names must be unique, hence the role at the end, and gtest advises against underscores in
// them: Noise_NN_25519_AESGCM_SHA256 would become NoiseNN25519AESGCMSHA256WeInitiate.
INSTANTIATE_TEST_SUITE_P(Peer, Dissononce, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = protocol_name(info.param.protocol);
                           std::erase(name, '_');
                           return name + (info.param.our_role == Role::initiator ? "WeInitiate"
                                                                                 : "WeRespond");
                         });

}  // namespace

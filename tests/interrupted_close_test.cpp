// The terminal's interrupt at each point of the close with upload-server, both engines, sealed and
// plain (-U): the exit status and what the server stored always agree. 0 only when the server
// holds exactly the file, 130 only when it stored nothing under the name. A relay in the test
// passes or swallows datagrams so that the client is certainly at the point when the signal
// comes: it reads plain packets, and tells sealed ones by their size alone (a sealed datagram is
// its packet and SEALING_OVERHEAD bytes), which is all the path learns of them too.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "seal/sealed_session.hpp"
#include "seal/sha256.hpp"
#include "support/files.hpp"
#include "support/rule_relay.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"
#include "wire/wire_grammar.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::read_file;
using testing::RuleRelay;
using testing::ServerProcess;
using testing::TempDir;
using testing::UploadProcess;
using testing::Way;
using testing::write_file;

constexpr std::size_t CHUNKS = 30;
// The last chunk is the one of this size: the relay knows it by that.
constexpr std::size_t LAST_CHUNK = MAX_PAYLOAD - 10;
constexpr const char* NAME = "cierre.bin";

enum class Point {
  before_fin,  // every DATA sent, the last one's ACK swallowed: no FIN has gone out
  fin_sent,    // the FIN swallowed on its way: the server never has it
  published,   // the server published and confirmed, the confirmation swallowed
  confirmed,   // the signal comes as the confirmation is handed to the client
};

const char* point_name(Point p) {
  switch (p) {
    case Point::before_fin:
      return "BeforeTheFin";
    case Point::fin_sent:
      return "FinSent";
    case Point::published:
      return "Published";
    case Point::confirmed:
      return "Confirmed";
  }
  return "?";
}

bool is_confirmation(const std::optional<Packet>& p) { return p && is_fin(*p) && is_ack(*p); }

struct Case {
  Point point;
  std::string engine;
  bool sealed;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.sealed ? "sealed " : "plain ") << c.engine << " " << point_name(c.point);
}

const Bytes CONTENT = pattern_bytes((CHUNKS - 1) * MAX_PAYLOAD + LAST_CHUNK, 21);

FileClaim claim_of(const Bytes& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return {bytes.size(), hash.finish()};
}

// The sizes of the datagrams the relay looks for, sealed: the last DATA, the FIN and its
// confirmation (the same size as the FIN, the other way).
constexpr std::size_t SEALED_LAST_CHUNK = HEADER_SIZE + LAST_CHUNK + seal::SEALING_OVERHEAD;
const std::size_t SEALED_FIN = create_claim_fin(claim_of(CONTENT)).size() + seal::SEALING_OVERHEAD;

class InterruptedClose : public ::testing::TestWithParam<Case> {
 protected:
  // Where the test stands, shared with the relay's rule.
  std::atomic<bool> signalled_{false};
  std::atomic<pid_t> client_pid_{0};
  // The relay's thread only.
  bool last_chunk_seen_ = false;
  std::size_t size_ = 0;  // of the datagram the rule is judging, as the tap saw it

  testing::RelayTap tap() {
    return [this](Way, ByteView datagram) { size_ = datagram.size(); };
  }

  testing::RelayRule rule(Point point, bool sealed) {
    return [this, point, sealed](Way way, const std::optional<Packet>& p) {
      const bool last_chunk = sealed ? !p && size_ == SEALED_LAST_CHUNK
                                     : p && is_data(*p) && p->payload.size() == LAST_CHUNK;
      const bool fin = sealed ? !p && size_ == SEALED_FIN : p && is_fin(*p);
      const bool confirmation = sealed ? !p && size_ == SEALED_FIN : is_confirmation(p);
      switch (point) {
        case Point::before_fin:
          if (way == Way::to_server && last_chunk) last_chunk_seen_ = true;
          return way == Way::to_server || !last_chunk_seen_;
        case Point::fin_sent:
          return !(way == Way::to_server && fin);
        case Point::published:
          return !(way == Way::to_client && confirmation && !signalled_);
        case Point::confirmed:
          if (way == Way::to_client && confirmation && !signalled_.exchange(true)) {
            ::kill(client_pid_.load(), SIGINT);
          }
          return true;
      }
      return true;
    };
  }
};

TEST_P(InterruptedClose, StatusAndStoredFileAgree) {
  const Case& c = GetParam();
  TempDir root;
  ServerProcess server;
  RuleRelay relay(server.address(), rule(c.point, c.sealed), tap());
  const std::string src = root.file("fuente.bin");
  const Bytes& content = CONTENT;
  write_file(src, content);
  std::vector<std::string> args{"-r", c.engine, "-p", std::to_string(relay.port()),
                                "-s", src,      "-n", NAME};
  if (!c.sealed) args.push_back("-U");
  UploadProcess client(args);
  client_pid_ = client.pid();

  if (c.point != Point::confirmed) {
    ASSERT_TRUE(relay.wait_swallowed(30.0)) << client.out();
    if (c.point == Point::published) {
      ASSERT_TRUE(server.wait_completed(NAME)) << server.log();
    }
    signalled_ = true;
    client.signal(SIGINT);
  }
  const int status = client.wait_or_kill(30.0);
  const std::string out = client.out();
  ASSERT_TRUE(server.wait_for_line("'" + std::string(NAME) + "'", 20.0)) << server.log();

  const bool stored = c.point == Point::published || c.point == Point::confirmed;
  if (stored) {
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[INFO] UPLOAD - Transferencia completada: " + std::string(NAME)),
              std::string::npos)
        << out;
    EXPECT_EQ(server.published_files(), std::vector<std::string>{NAME});
    EXPECT_TRUE(read_file(server.file(NAME)) == content) << "the stored file differs";
  } else {
    EXPECT_EQ(status, 130) << out;
    EXPECT_EQ(client.out_lines().back(), "[INFO] UPLOAD - Upload interrumpido") << out;
    EXPECT_EQ(out.find("Transferencia completada"), std::string::npos) << out;
    EXPECT_TRUE(server.published_files().empty()) << server.log();
  }
  if (c.point == Point::published) {
    EXPECT_NE(out.find("Interrumpido cuando el servidor ya había guardado el archivo"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(client.err(), "");
  EXPECT_EQ(server.stop(SIGTERM, 15.0), 0);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const bool sealed : {false, true}) {
    for (const std::string engine : {"stop_and_wait", "sr"}) {
      for (Point p : {Point::before_fin, Point::fin_sent, Point::published, Point::confirmed}) {
        cases.push_back({p, engine, sealed});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, InterruptedClose, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           return std::string(info.param.sealed ? "Sealed_" : "Plain_") +
                                  info.param.engine + "_" + point_name(info.param.point);
                         });

}  // namespace
}  // namespace upload

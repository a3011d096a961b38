// The terminal's interrupt at each point of an upload's guarded stage: waiting for the
// handshake's reply, for the first DATA packet's ACK, for the last one's, and in the FIN close.
// The upload runs against the real upload-server through a relay in the test that forwards the
// exchange up to the chosen point and swallows everything from there on, so that the client is
// certainly waiting there when the signal comes; the transfer is left unsealed (-U) so that the
// relay can tell the packets apart. Each time the client ends with "Upload
// interrumpido" and status 130 (in the close, where the server goes silent, the outcome is
// unknown and said so, status 3), held no more descriptors than its socket and its self-pipe up
// to the signal, and the server never publishes what it got.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/rule_relay.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_process.hpp"
#include "wire/packet.hpp"

namespace upload {
namespace {

using testing::pattern_bytes;
using testing::ServerProcess;
using testing::TempDir;
using testing::UploadProcess;
using testing::write_file;

using testing::LOOPBACK;
constexpr std::size_t CHUNKS = 30;

enum class Point { handshake, first_data, last_data, fin_close };

const char* point_name(Point p) {
  switch (p) {
    case Point::handshake:
      return "handshake";
    case Point::first_data:
      return "first_data";
    case Point::last_data:
      return "last_data";
    case Point::fin_close:
      return "fin_close";
  }
  return "?";
}

// The rule of a relay that forwards datagrams between one client and the server until the client
// sends the first packet at or past `cut`; from then on nothing passes either way.
class CutAt {
 public:
  CutAt(Point cut, bool alternating_bit) : cut_(cut), alternating_bit_(alternating_bit) {}

  bool operator()(testing::Way way, const std::optional<Packet>& p) {
    if (way == testing::Way::to_server && !cut_reached_ && past_cut(p)) cut_reached_ = true;
    // Past the cut the network is silent both ways: a late duplicate ACK would otherwise end
    // the client's FIN close, which takes any ACK.
    return !cut_reached_;
  }

 private:
  // Whether a packet from the client lies at or past the cut. Chunks are counted in order of
  // first appearance: stop-and-wait's alternating number changes with each new chunk, selective
  // repeat's number is the chunk's position (the file is far below 65,536 chunks).
  bool past_cut(const std::optional<Packet>& p) {
    if (cut_ == Point::handshake) return true;
    if (!p) return false;
    if (is_data(*p)) {
      std::size_t chunk = p->seq;
      if (alternating_bit_) {
        if (!last_seq_ || *last_seq_ != p->seq) ++chunks_seen_;
        last_seq_ = p->seq;
        chunk = chunks_seen_ - 1;
      }
      if (cut_ == Point::first_data) return true;
      if (cut_ == Point::last_data) return chunk >= CHUNKS - 1;
      return false;
    }
    return is_fin(*p);
  }

  Point cut_;
  bool alternating_bit_;
  std::optional<std::uint16_t> last_seq_;
  std::size_t chunks_seen_ = 0;
  bool cut_reached_ = false;
};

// What the descriptors of a process point at, from /proc.
struct Descriptors {
  std::vector<std::string> standard;  // 0, 1 and 2
  std::vector<std::string> sockets;
  std::vector<std::string> pipes;
  std::vector<std::string> others;
};

Descriptors descriptors_of(pid_t pid) {
  Descriptors d;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) {
      d.standard.push_back(target);
    } else if (target.rfind("socket:", 0) == 0) {
      d.sockets.push_back(target);
    } else if (target.rfind("pipe:", 0) == 0) {
      d.pipes.push_back(target);
    } else {
      d.others.push_back(std::to_string(fd) + " -> " + target);
    }
  }
  return d;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += "  " + i + "\n";
  return text;
}

struct InterruptCase {
  Point point;
  std::string engine;
};

std::ostream& operator<<(std::ostream& os, const InterruptCase& c) {
  return os << c.engine << "_" << point_name(c.point);
}

class InterruptPoint : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptPoint, EndsTheRunCleanlyAndNothingIsPublished) {
  const InterruptCase& c = GetParam();
  TempDir root;
  ServerProcess server;
  testing::RuleRelay relay(server.address(), CutAt(c.point, c.engine == "stop_and_wait"));
  const std::string src = root.file("fuente.bin");
  write_file(src, pattern_bytes(CHUNKS * MAX_PAYLOAD - 10, 8));
  UploadProcess client({"-v", "-U", "-r", c.engine, "-p", std::to_string(relay.port()), "-s", src,
                        "-n", "parcial.bin"});

  ASSERT_TRUE(relay.wait_swallowed(30.0)) << client.out() << client.err();
  // The client now waits at the point. Up to here it holds the standard streams, its socket,
  // the two ends of the pipe that wakes its waits on a signal, and the source file, which it
  // reads as it sends and keeps open once, whatever the point.
  const Descriptors held = descriptors_of(client.pid());
  EXPECT_EQ(held.standard.size(), 3u);
  EXPECT_EQ(held.sockets.size(), 1u) << joined(held.sockets);
  ASSERT_EQ(held.pipes.size(), 2u) << joined(held.pipes) << client.out() << client.err();
  EXPECT_EQ(held.pipes[0], held.pipes[1]) << "the two ends of one pipe";
  ASSERT_EQ(held.others.size(), 1u) << "also open:\n" << joined(held.others);
  EXPECT_TRUE(held.others[0].ends_with(" -> " + src)) << held.others[0];

  client.signal(SIGINT);
  const auto out = [&] {
    // In the close the FIN may have reached the server, which would then publish: with the
    // network silent both ways the client cannot learn which, and says so after its last cancel.
    if (c.point == Point::fin_close) {
      EXPECT_EQ(client.wait_or_kill(30.0), 3);
      const auto lines = client.out_lines();
      EXPECT_FALSE(lines.empty());
      EXPECT_EQ(
          lines.back(),
          "[ERROR] UPLOAD - Upload interrumpido durante el cierre: el servidor no respondió y "
          "no se sabe si guardó 'parcial.bin'")
          << client.out();
      return lines;
    }
    EXPECT_EQ(client.wait_or_kill(10.0), 130);
    const auto lines = client.out_lines();
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[INFO] UPLOAD - Upload interrumpido") << client.out();
    return lines;
  }();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(client.out().find("Transferencia completada"), std::string::npos) << client.out();
  EXPECT_EQ(client.err(), "");

  // The server got some or all of the data, but never the FIN, so nothing is published; when it
  // stops it drops the transfer with its temporary file. (Its reclaiming of a silent transfer
  // is the server's own tests' business.)
  EXPECT_EQ(server.log().find("Transferencia completada"), std::string::npos) << server.log();
  EXPECT_TRUE(server.published_files().empty()) << server.published_files().front();
  EXPECT_EQ(server.stop(SIGTERM, 15.0), 0);
  EXPECT_EQ(server.lines_with("Transferencia incompleta: 'parcial.bin'"),
            c.point == Point::handshake ? 0u : 1u)
      << server.log();
  // Nothing else is left: no temporary file, no lock. What arrived in order, once data did, is
  // kept aside for upload -c, whose continuation checks it against its source.
  EXPECT_TRUE(server.files_but_partials().empty()) << server.files_but_partials().front();
  const bool data_arrived = c.point == Point::last_data || c.point == Point::fin_close;
  EXPECT_EQ(server.partial_files().size(), data_arrived ? 1u : 0u);
  EXPECT_EQ(server.lines_with("Parcial de 'parcial.bin' guardado: "), data_arrived ? 1u : 0u)
      << server.log();
}

std::vector<InterruptCase> all_cases() {
  std::vector<InterruptCase> cases;
  for (const std::string engine : {"stop_and_wait", "sr"}) {
    for (Point p : {Point::handshake, Point::first_data, Point::last_data, Point::fin_close}) {
      cases.push_back({p, engine});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, InterruptPoint, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           return info.param.engine + "_" + point_name(info.param.point);
                         });

}  // namespace
}  // namespace upload

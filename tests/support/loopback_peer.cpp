#include "support/loopback_peer.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "log.hpp"

namespace upload::testing {

LoopbackPeer::LoopbackPeer() {
  socket_.bind(SocketAddress{0x7F000001u, 0});
  address_ = socket_.local_address();
}

std::vector<Packet> LoopbackPeer::drain(std::size_t at_least, double patience) {
  std::vector<Packet> packets;
  const double deadline = monotonic_seconds() + patience;
  for (;;) {
    const double wait = packets.size() < at_least ? deadline - monotonic_seconds() : 0.0;
    try {
      Datagram d = socket_.receive(std::max(wait, 0.0));
      if (auto p = parse_packet(d.bytes())) packets.push_back(std::move(*p));
    } catch (const ReceiveTimeout&) {
      return packets;
    }
  }
}

SocketAddress bound_loopback(UdpSocket& sock) {
  SocketAddress a = sock.local_address();
  a.ip = 0x7F000001u;
  return a;
}

LogCapture::LogCapture() {
  log::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
}

LogCapture::~LogCapture() { log::set_sink({}); }

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

std::size_t LogCapture::count(const std::string& line) const {
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t LogCapture::count_prefix(const std::string& prefix) const {
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "upload-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(raw.size());
  std::transform(raw.begin(), raw.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

void write_file(const std::string& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x & 0xFF);
  }
  return out;
}

}  // namespace upload::testing

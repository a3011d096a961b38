// Two network namespaces joined by nothing but this process: a TUN device in each with a
// point-to-point address towards the other, so that everything that crosses between them (TCP,
// UDP, ICMP) is an IP packet that the process reads from one device and writes to the other.
// Made with iproute2's `ip` (fixed arguments, no shell) and the kernel's TUN driver; needs root.
// Everything it made goes when it goes, and on every way out of its constructor.
#pragma once

#include <string>

namespace impair {

// The address of each end, the same in every pair: the namespaces see only each other.
inline constexpr const char* NEAR_ADDRESS = "10.77.0.1";
inline constexpr const char* FAR_ADDRESS = "10.77.0.2";
// The TUN device's name inside each namespace.
inline constexpr const char* TUN_NAME = "impair0";

// One namespace with its TUN device; deleted (device and all) when the object goes.
class Namespace {
 public:
  // Creates namespace `name` and its device `TUN_NAME`, up, with `address` towards `peer`, and
  // its loopback up. Throws std::runtime_error saying what failed.
  Namespace(std::string name, const std::string& address, const std::string& peer);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The device's descriptor, non-blocking: each read() one IP packet from the namespace, each
  // write() one IP packet into it.
  int tun() const noexcept { return tun_; }

 private:
  void remove() noexcept;

  std::string name_;
  int tun_ = -1;
};

struct NamespacePair {
  // "{prefix}-a" (the near end, where clients run: what it sends goes up) and "{prefix}-b" (the
  // far end, for servers). Throws std::runtime_error; what was made is removed first.
  explicit NamespacePair(const std::string& prefix)
      : near(prefix + "-a", NEAR_ADDRESS, FAR_ADDRESS),
        far(prefix + "-b", FAR_ADDRESS, NEAR_ADDRESS) {}
  Namespace near;
  Namespace far;
};

// True when `name` may name a namespace: 1 to 24 letters, digits, '-' and '_' (the kernel's
// interface names inside are fixed, and the name becomes a file under /run/netns).
bool valid_namespace_prefix(const std::string& name) noexcept;

}  // namespace impair

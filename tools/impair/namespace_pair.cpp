/*
 * Creates a network namespace by running `ip` as a child process, and its TUN device by moving the
 * calling thread into the namespace and back. The order matters: the namespace must exist before
 * the thread can enter it, and the device before it can take an address. The destructor and a
 * failed constructor clean up through the same remove().
 */
#include "namespace_pair.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace impair {
namespace {

// Runs `ip` with `args`, its output discarded; its exit status (-1 when it could not start).
int run_ip(const std::vector<std::string>& args) noexcept {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the child has
  // been spawned.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and counts as -1, a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must_run_ip(const std::vector<std::string>& args) {
  if (run_ip(args) == 0) return;
  std::string command = "ip";
  for (const std::string& a : args) command += " " + a;
  throw std::runtime_error("falló «" + command + "» (¿sin permisos de root, o sin iproute2?)");
}

// Reads errno, so callers must not let another call overwrite it first.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TUN device made inside namespace `name`: the device belongs to the namespace the thread was
// in when it was made, and stays there whatever the thread does next.
int open_tun_in(const std::string& name) {
  Fd home{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
  if (home.fd < 0) fail("no se puede abrir el espacio de red propio");
  Fd target{::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) fail("no se puede abrir el espacio de red " + name);
  if (::setns(target.fd, CLONE_NEWNET) != 0)
    fail("no se puede entrar en el espacio de red " + name);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Kept because the calls that follow, the way back home among them, may change errno before the
  // failure is reported.
  const int open_errno = errno;
  int made = -1;
  if (tun >= 0) {
    ifreq request{};
    // Without IFF_NO_PI each read would begin with four extra bytes ahead of the IP header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, TUN_NAME, IFNAMSIZ - 1);
    made = ::ioctl(tun, TUNSETIFF, &request);
  }
  const int made_errno = errno;
  // Back home before anything else can fail: the rest of the process lives there.
  if (::setns(home.fd, CLONE_NEWNET) != 0) {
    if (tun >= 0) ::close(tun);
    fail("no se puede volver al espacio de red propio");
  }
  if (tun < 0) {
    errno = open_errno;
    fail("no se puede abrir /dev/net/tun");
  }
  if (made != 0) {
    ::close(tun);
    errno = made_errno;
    fail("no se puede crear el dispositivo TUN");
  }
  return tun;
}

}  // namespace

bool valid_namespace_prefix(const std::string& name) noexcept {
  if (name.empty() || name.size() > 24) return false;
  // Plain character ranges do not depend on the locale; '/' and '.' are refused because the name
  // becomes part of a path.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Namespace::Namespace(std::string name, const std::string& address, const std::string& peer)
    : name_(std::move(name)) {
  // Outside the try on purpose: if this fails, say because the name is already taken, the
  // namespace that exists is not deleted.
  must_run_ip({"netns", "add", name_});
  try {
    tun_ = open_tun_in(name_);
    must_run_ip({"-n", name_, "link", "set", "lo", "up"});
    must_run_ip({"-n", name_, "addr", "add", address, "peer", peer, "dev", TUN_NAME});
    must_run_ip({"-n", name_, "link", "set", TUN_NAME, "up"});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the cleanup is called
    // here.
    remove();
    throw;
  }
}

Namespace::~Namespace() { remove(); }

void Namespace::remove() noexcept {
  if (tun_ >= 0) ::close(tun_);
  tun_ = -1;
  if (!name_.empty()) run_ip({"netns", "del", name_});
  // With the name empty and the descriptor at -1, a second call does nothing.
  name_.clear();
}

}  // namespace impair

// How the server answers and logs the handshakes it refuses when anyone can send them, with any
// source address: no reply larger than the request that caused it (beyond a few bytes), a
// bounded rate of ERROR replies and of log lines per source address (an IPv6 source counted by
// its /64, see AddressBlock), and a table of sources that cannot grow without bound under
// spoofed addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/address_block.hpp"

namespace upload::server {

struct RefusalLimits {
  // An ERROR packet may be at most this many bytes larger than the datagram it answers. The
  // IP and UDP headers are the same on both sides and are left out of both sizes.
  std::size_t max_growth = 24;
  // ERROR replies per source address: a token bucket of this rate and depth. With replies no
  // larger than their requests (give or take max_growth) this only caps the volume that one
  // address can be sent; the depth leaves room for many clients behind one address (NAT)
  // refused at once by a busy server.
  double replies_per_second = 20.0;
  double reply_burst = 100.0;
  // ERROR replies of the whole server, whatever their source: what a flood from spoofed
  // addresses can make the server send to its victims.
  double total_replies_per_second = 200.0;
  // Refusal lines per source address per second, and of the whole server per second.
  unsigned lines_per_source = 5;
  unsigned lines_in_total = 50;
  // Source addresses followed one by one; the rest share one entry.
  std::size_t max_sources = 4096;
};

// Which reply to a refusal fits the size limit: `text` itself (whole) when an ERROR packet with
// it is at most `request_size` + `max_growth` bytes long, else its generic form (the text
// before its first ": ", e.g. "Servidor ocupado"), else none.
enum class ReplyForm { none, whole, generic };
ReplyForm fitting_form(std::string_view text, std::size_t request_size, std::size_t max_growth);

// The text of that reply; nothing for none.
std::optional<std::string> fitting_reply(std::string_view text, std::size_t request_size,
                                         std::size_t max_growth);

class RefusalPolicy {
 public:
  explicit RefusalPolicy(RefusalLimits limits = {});

  struct Verdict {
    bool log = false;                  // write the refusal's line
    std::optional<std::string> reply;  // the text of the ERROR to send; none: send nothing
  };

  // A handshake of `request_size` bytes (the whole UDP payload) from address block `source`
  // refused with `text` (already made printable and cut to one datagram) at monotonic time
  // `now`. Counts the refusal and decides what to do with it.
  Verdict on_refusal(const AddressBlock& source, std::size_t request_size, std::string_view text,
                     double now);

  // As on_refusal(), without building the reply's text, for a caller that keeps both forms
  // ready. With `summary_only` the refusal never gets a line of its own, only a place in the
  // summaries: the refusals of a full server, which may come by the thousand and all say the
  // same.
  struct Judgement {
    bool log = false;
    ReplyForm reply = ReplyForm::none;  // none also when the rate limits allow no reply
  };
  Judgement judge(const AddressBlock& source, std::size_t request_size, std::string_view text,
                  double now, bool summary_only = false);

  // Refusals left out of the log: from `source`, or from the sources that had no entry of their
  // own when `source` is empty.
  struct Summary {
    std::optional<AddressBlock> source;
    std::uint64_t suppressed = 0;
  };

  // The summaries owed for every second that has ended since its first left-out line, each once;
  // with `all`, every summary owed, whether its second has ended or not. Cheap when nothing is
  // owed; otherwise it looks through the table at most twice a second (always with `all`).
  std::vector<Summary> take_summaries(double now, bool all = false);

  // Sources followed one by one now; never more than RefusalLimits::max_sources.
  std::size_t tracked_sources() const noexcept { return sources_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    double last = 0;
    bool take(double now, double rate, double depth);
  };
  struct Window {
    double start = -1e18;
    unsigned logged = 0;
    std::uint64_t suppressed = 0;
  };
  struct Source {
    Bucket bucket;
    Window window;
    double last_seen = 0;
  };

  Source* find_or_add(const AddressBlock& source, double now);
  void forget_idle(double now);
  bool admit_line(Window& window, std::optional<AddressBlock> source, double now,
                  bool summary_only);
  void settle(Window& window, std::optional<AddressBlock> source);

  RefusalLimits limits_;
  std::unordered_map<AddressBlock, Source, AddressBlockHash> sources_;
  Source others_;  // every source without an entry of its own
  Bucket total_bucket_;
  Window total_window_;
  double next_cleanup_ = 0;
  double next_scan_ = 0;
  std::size_t owing_ = 0;  // windows in the table with lines left out
  std::vector<Summary> pending_;
};

}  // namespace upload::server

/*
 * Judges a refused handshake twice: whether it gets a log line, counted in fixed windows, and
 * whether it gets a reply, paid for with tokens. judge() finds the source's entry, or the shared
 * one when the table is full, and charges both that entry and the totals of the whole server.
 * Lines left out are counted in the entry's window and move to a pending list when the window ends
 * or the entry is dropped, for take_summaries() to hand over.
 */
#include "refusal_policy.hpp"

#include <algorithm>
#include <utility>

#include "wire/packet.hpp"

namespace upload::server {
namespace {

// The length of one window of the line limits, in seconds.
constexpr double WINDOW = 1.0;
// How often the table is looked through, at most, for summaries owed.
constexpr double SCAN_INTERVAL = 0.5;

}  // namespace

// With room for 10 bytes after the header, "Busy: disk" goes whole, while "Busy: disks" is 11 long
// and is cut to "Busy". A text without ": " has no generic form, so it fits whole or not at all.
ReplyForm fitting_form(std::string_view text, std::size_t request_size, std::size_t max_growth) {
  const std::size_t limit = request_size + max_growth;
  if (HEADER_SIZE + text.size() <= limit) return ReplyForm::whole;
  const std::size_t colon = text.find(": ");
  if (colon != std::string_view::npos && HEADER_SIZE + colon <= limit) return ReplyForm::generic;
  return ReplyForm::none;
}

std::optional<std::string> fitting_reply(std::string_view text, std::size_t request_size,
                                         std::size_t max_growth) {
  switch (fitting_form(text, request_size, max_growth)) {
    case ReplyForm::whole:
      return std::string(text);
    case ReplyForm::generic:
      return std::string(text.substr(0, text.find(": ")));
    case ReplyForm::none:
      break;
  }
  return std::nullopt;
}

bool RefusalPolicy::Bucket::take(double now, double rate, double depth) {
  // Refills for the time since the last call, up to `depth`: at 20 tokens a second, 0.05 s brings
  // one back. A clock that steps back adds nothing.
  tokens = std::min(depth, tokens + std::max(0.0, now - last) * rate);
  last = now;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

RefusalPolicy::RefusalPolicy(RefusalLimits limits) : limits_(limits) {
  // Both buckets start full, so the first replies do not depend on how far the clock is from zero.
  others_.bucket.tokens = limits_.reply_burst;
  total_bucket_.tokens = limits_.total_replies_per_second;
}

RefusalPolicy::Verdict RefusalPolicy::on_refusal(const AddressBlock& source,
                                                 std::size_t request_size, std::string_view text,
                                                 double now) {
  const Judgement j = judge(source, request_size, text, now);
  Verdict verdict;
  verdict.log = j.log;
  if (j.reply == ReplyForm::whole) verdict.reply = std::string(text);
  if (j.reply == ReplyForm::generic) verdict.reply = std::string(text.substr(0, text.find(": ")));
  return verdict;
}

RefusalPolicy::Judgement RefusalPolicy::judge(const AddressBlock& source, std::size_t request_size,
                                              std::string_view text, double now,
                                              bool summary_only) {
  Source* tracked = find_or_add(source, now);
  Source& entry = tracked != nullptr ? *tracked : others_;
  entry.last_seen = now;
  Judgement j;
  j.log = admit_line(entry.window, tracked != nullptr ? std::optional(source) : std::nullopt, now,
                     summary_only);
  // Decided before any token is spent: a refusal that no reply fits costs its source nothing.
  const ReplyForm form = fitting_form(text, request_size, limits_.max_growth);
  // The source's token is spent first, so that one noisy source cannot drain the total budget.
  if (form != ReplyForm::none &&
      entry.bucket.take(now, limits_.replies_per_second, limits_.reply_burst) &&
      total_bucket_.take(now, limits_.total_replies_per_second, limits_.total_replies_per_second)) {
    j.reply = form;
  }
  return j;
}

std::vector<RefusalPolicy::Summary> RefusalPolicy::take_summaries(double now, bool all) {
  if (owing_ > 0 && (all || now >= next_scan_)) {
    next_scan_ = now + SCAN_INTERVAL;
    for (auto& [address, s] : sources_) {
      if (all || now - s.window.start >= WINDOW) settle(s.window, address);
    }
    if (all || now - others_.window.start >= WINDOW) settle(others_.window, std::nullopt);
  }
  // Also hands over what admit_line() and forget_idle() settled, even when no scan was due.
  return std::exchange(pending_, {});
}

RefusalPolicy::Source* RefusalPolicy::find_or_add(const AddressBlock& source, double now) {
  if (const auto it = sources_.find(source); it != sources_.end()) return &it->second;
  if (sources_.size() >= limits_.max_sources) forget_idle(now);
  // Still full after the cleanup: null sends the caller to the shared entry.
  if (sources_.size() >= limits_.max_sources) return nullptr;
  Source& s = sources_[source];
  s.bucket = {limits_.reply_burst, now};
  return &s;
}

// A source silent for long enough to have its bucket full and its window over is no different
// from one never seen, but for the lines it still owes, which are settled first.
void RefusalPolicy::forget_idle(double now) {
  if (now < next_cleanup_) return;
  next_cleanup_ = now + WINDOW;
  // With a burst of 100 refilled at 20 a second this is 5 s, longer than the window of 1 s.
  const double idle = std::max(WINDOW, limits_.reply_burst / limits_.replies_per_second);
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (now - it->second.last_seen < idle) {
      ++it;
      continue;
    }
    settle(it->second.window, it->first);
    it = sources_.erase(it);
  }
}

bool RefusalPolicy::admit_line(Window& window, std::optional<AddressBlock> source, double now,
                               bool summary_only) {
  if (now - window.start >= WINDOW) {
    // Queues the count of the window that ended before the next one starts, so that no summary
    // mixes two windows.
    settle(window, source);
    window.start = now;
    window.logged = 0;
  }
  if (now - total_window_.start >= WINDOW) {
    total_window_.start = now;
    total_window_.logged = 0;
  }
  if (!summary_only && window.logged < limits_.lines_per_source &&
      total_window_.logged < limits_.lines_in_total) {
    ++window.logged;
    ++total_window_.logged;
    return true;
  }
  // Only the first line left out raises owing_, which counts windows and not lines; settle()
  // lowers it once for each.
  if (window.suppressed++ == 0) ++owing_;
  return false;
}

void RefusalPolicy::settle(Window& window, std::optional<AddressBlock> source) {
  if (window.suppressed == 0) return;
  pending_.push_back({source, window.suppressed});
  window.suppressed = 0;
  --owing_;
}

}  // namespace upload::server

/*
 * Runs senders and receivers against each other in virtual time, as a loop over events. Each turn
 * takes the earliest of the links' arrivals, the flows' starts and the machines' deadlines, and
 * moves now_ there. Handling it feeds or wakes a machine, passes what it wants sent to a Link,
 * which gives an arrival time or a loss, and reads its next deadline again. settle() has to follow
 * that reading, because it overrides the deadline of a machine that has ended. All flows share the
 * two links, and so compete for the same rate and queue.
 */
#include "support/path_simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "wire/packet.hpp"

namespace upload::testing {
namespace {

// Floating-point slack in the queue's bound: a queue that holds exactly the bound, computed
// from times, is not full.
constexpr double QUEUE_SLACK_SECONDS = 1e-9;
// A machine that still wants waking at the instant it was woken is woken again this much later,
// so that other events may change its mind; this many times in a row, and the run stops.
constexpr double STUCK_STEP = 1e-6;
constexpr int STUCK_LIMIT = 1000;
// What one poll_transmit may hand out; the loop polls again while it fills this.
constexpr std::size_t POLL_BATCH = 64;

constexpr log::Logger SEND_LOG("SIM-SEND");
constexpr log::Logger RECV_LOG("SIM-RECV");
constexpr const char* RTO_FORMAT = "RTO %.4f s (muestra %.4f s)";

// The last chunk takes the remainder: 2500 bytes in chunks of 1000 give 1000, 1000 and 500. Empty
// content gives an empty list. `chunk_size` must be above zero, or the loop would not advance.
ChunkList chunks_of(ByteView content, std::size_t chunk_size) {
  ChunkList list;
  for (std::size_t offset = 0, i = 0; offset < content.size(); offset += chunk_size, ++i) {
    list.push_back(i, content.subspan(offset, std::min(chunk_size, content.size() - offset)));
  }
  return list;
}

// 53 random bits as a double in [0, 1), the same on every standard library (the library's own
// distributions may differ between implementations).
double unit_interval(std::mt19937_64& random) {
  // The shift keeps the top 53 of 64 bits, as many as a double holds exactly, so the largest
  // result is 1 - 2^-53 and never 1.
  return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Link

Link::Link(const LinkConfig& config, std::uint64_t seed) : config_(config), random_(seed) {}

// The backlog is not stored but derived from free_at_, when the link will have sent all it
// accepted. With 2 ms left at 8 Mbit/s it is 0.002 * 8e6 / 8 = 2000 bytes. A rate of zero or less
// means no limit, hence no queue.
double Link::queued_bytes(double now) const noexcept {
  if (config_.rate_bps <= 0.0) return 0.0;
  return std::max(0.0, free_at_ - now) * config_.rate_bps / 8.0;
}

// Returns the arrival time, or nothing when the datagram is lost. The order of the checks matters:
// one lost to an outage or a full queue takes no link time, while one lost by chance has already
// moved free_at_ and delays those behind it.
std::optional<double> Link::offer(std::size_t size, double now) {
  ++counters_.offered;
  counters_.offered_bytes += size;
  // The end is excluded: an outage from 2 to 3 loses a datagram offered at 2 but not one offered
  // at 3.
  const bool down = std::any_of(config_.outages.begin(), config_.outages.end(),
                                [now](const Outage& o) { return o.start <= now && now < o.end; });
  if (down) {
    ++counters_.lost;
    return std::nullopt;
  }
  double leaves = now;
  if (config_.rate_bps > 0.0) {
    const double wait = std::max(0.0, free_at_ - now);
    const double queued = wait * config_.rate_bps / 8.0;
    counters_.max_queued_bytes = std::max(counters_.max_queued_bytes, queued);
    // A byte bound, when set, replaces the bound in seconds. Both look at the backlog ahead of
    // this datagram and leave out its own size.
    const bool full = config_.queue_bytes > 0
                          ? queued > static_cast<double>(config_.queue_bytes) +
                                         QUEUE_SLACK_SECONDS * config_.rate_bps / 8.0
                          : wait > config_.queue_seconds + QUEUE_SLACK_SECONDS;
    if (full) {
      ++counters_.queue_dropped;
      return std::nullopt;
    }
    // 1250 bytes take 1 ms at 10 Mbit/s: offered at 5.000 to a link busy until 5.002, they leave
    // at 5.003.
    leaves = now + wait + static_cast<double>(size) * 8.0 / config_.rate_bps;
    free_at_ = leaves;
  }
  // No draw without loss, so that a lossless link's runs do not depend on the seed at all.
  if (config_.loss > 0.0 && unit_interval(random_) < config_.loss) {
    ++counters_.lost;
    return std::nullopt;
  }
  ++counters_.delivered;
  counters_.delivered_bytes += size;
  // With one fixed delay and departures that never go back in time, datagrams arrive in the order
  // offered. Arrivals depends on this: it is a plain queue and does not sort.
  return leaves + config_.delay;
}

// ---------------------------------------------------------------------------------------------
// ContentSink

void ContentSink::write(ByteView bytes) {
  // Only the first difference is kept. After it the comparison stops, but the size and the claim
  // check still take in every byte.
  if (!first_difference_) {
    const std::size_t room = expected_.size() - std::min<std::uint64_t>(size_, expected_.size());
    const std::size_t n = std::min(bytes.size(), room);
    const std::byte* expected = expected_.data() + size_;
    if (n > 0 && std::memcmp(bytes.data(), expected, n) != 0) {
      const auto at = std::mismatch(bytes.begin(), bytes.begin() + n, expected).first;
      first_difference_ = size_ + static_cast<std::uint64_t>(at - bytes.begin());
    } else if (n < bytes.size()) {
      // Bytes past the expected end differ where that end is: with 100 expected and 90 written, 15
      // more that begin correctly give n = 10 and a difference at 100.
      first_difference_ = size_ + n;
    }
  }
  check_.add(bytes);
  size_ += bytes.size();
}

void ContentSink::finish(const std::optional<FileClaim>& claim) {
  // An exception from the check leaves finished_ false, and the flow's content_matches with it.
  ClaimCheck::check(check_.result(), claim);
  finished_ = true;
}

// ---------------------------------------------------------------------------------------------
// PathSimulator

const char* stop_text(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::all_done:
      return "all_done";
    case StopReason::time_limit:
      return "time_limit";
    case StopReason::event_limit:
      return "event_limit";
    case StopReason::idle:
      return "idle";
    case StopReason::stuck_timer:
      return "stuck_timer";
  }
  // With no default label above, a compiler that checks switches can point out a reason missing
  // here.
  return "?";
}

// The datagrams on their way through one link, in the order they arrive: a ring that grows
// when full and otherwise allocates nothing, each datagram's bytes held in its slot.
class PathSimulator::Arrivals {
 public:
  // Slots are reused, so bytes beyond `size` may belong to an earlier datagram.
  struct Arrival {
    double at = 0.0;
    std::size_t flow = 0;
    std::size_t size = 0;
    std::array<std::byte, MAX_PACKET_SIZE> bytes;
    ByteView view() const noexcept { return {bytes.data(), size}; }
  };

  bool empty() const noexcept { return count_ == 0; }
  const Arrival& front() const noexcept { return ring_[head_]; }
  // The ring must not be empty: before the first push the modulus would be zero.
  void pop() noexcept {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  // The slot may still hold old values, so the caller sets every field. The reference lasts until
  // the next push, which may move the ring.
  Arrival& push() {
    if (count_ == ring_.size()) grow();
    ++count_;
    return ring_[(head_ + count_ - 1) % ring_.size()];
  }

 private:
  // Copies oldest first, which undoes the wrap: in a full ring of 64 with head_ at 3, slots 3 to
  // 63 and then 0 to 2 become 0 to 63.
  void grow() {
    std::vector<Arrival> bigger(std::max<std::size_t>(64, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<Arrival> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Members are initialised in declaration order, so `config` must stay above `chunks` and `sink`,
// which are built from its content. The machines come after the contexts they are given, and so
// are destroyed before them.
struct PathSimulator::Flow {
  Flow(std::size_t flow_index, FlowConfig flow_config, bool verbose)
      : index(flow_index),
        config(std::move(flow_config)),
        chunks(chunks_of(config.content, config.chunk_size)),
        sink(config.content),
        sender_context(verbose, SEND_LOG, RTO_FORMAT),
        receiver_context(verbose, RECV_LOG, RTO_FORMAT) {
    result.start = config.start;
  }

  // The machines are null until start(), so `started` has to be tested first.
  bool done() const noexcept { return started && sender->done() && receiver->done(); }

  std::size_t index;
  FlowConfig config;
  ChunkList chunks;  // the sender's view of config.content
  ContentSink sink;
  Context sender_context;
  Context receiver_context;
  std::unique_ptr<SendMachine> sender;
  std::unique_ptr<ReceiveMachine> receiver;
  bool started = false;
  // Each machine's next_deadline(), read after every step that touched it.
  double sender_deadline = NO_DEADLINE;
  double receiver_deadline = NO_DEADLINE;
  int sender_stuck = 0;  // wakes in a row that left the machine due at once
  int receiver_stuck = 0;
  Bytes answer;  // the ended receiver's last datagram: its answer to the FIN, or its ERROR
  FlowResult result;
};

PathSimulator::PathSimulator(const PathConfig& config)
    : config_(config),
      up_(config.up, config.seed),
      // Another stream for the other direction, so that the two links' losses are unrelated.
      down_(config.down, config.seed ^ 0x9e3779b97f4a7c15ULL),
      up_arrivals_(std::make_unique<Arrivals>()),
      down_arrivals_(std::make_unique<Arrivals>()) {}

PathSimulator::~PathSimulator() = default;

SocketAddress PathSimulator::sender_address(std::size_t flow) noexcept {
  return {static_cast<std::uint32_t>(0x0a000001u + flow), static_cast<std::uint16_t>(40000 + flow)};
}

SocketAddress PathSimulator::receiver_address(std::size_t flow) noexcept {
  return {0x0a010001u, static_cast<std::uint16_t>(9000 + flow)};
}

std::size_t PathSimulator::add_flow(FlowConfig flow) {
  const std::size_t index = flows_.size();
  flows_.push_back(std::make_unique<Flow>(index, std::move(flow), config_.verbose));
  return index;
}

// True when there are no flows, so such a run ends at once.
bool PathSimulator::all_done() const noexcept {
  return std::all_of(flows_.begin(), flows_.end(), [](const auto& f) { return f->done(); });
}

void PathSimulator::offer(std::size_t flow, bool up, ByteView head, ByteView tail) {
  // The hook sees every datagram offered, including those the link then loses.
  if (config_.on_offer) config_.on_offer(flow, up, now_, head, tail);
  const std::optional<double> at = (up ? up_ : down_).offer(head.size() + tail.size(), now_);
  if (!at) return;
  Arrivals::Arrival& a = (up ? *up_arrivals_ : *down_arrivals_).push();
  a.at = *at;
  a.flow = flow;
  // Cut to what a receive reads, as a socket would; the link carried it whole.
  const std::size_t h = std::min(head.size(), a.bytes.size());
  const std::size_t t = std::min(tail.size(), a.bytes.size() - h);
  std::copy_n(head.begin(), h, a.bytes.begin());
  std::copy_n(tail.begin(), t, a.bytes.begin() + static_cast<std::ptrdiff_t>(h));
  a.size = h + t;
}

// Offers all the machine wants sent now; a batch that is not full means it has no more.
std::size_t PathSimulator::drain(Machine& machine, std::size_t flow, bool up, Bytes* last) {
  std::array<Transmit, POLL_BATCH> out;
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = machine.poll_transmit(out, now_);
    for (std::size_t i = 0; i < n; ++i) {
      offer(flow, up, out[i].head, out[i].tail);
      // Each datagram handed out by an ended machine overwrites the one before, which leaves the
      // final one in `last`.
      if (last && machine.done()) {
        last->assign(out[i].head.begin(), out[i].head.end());
        last->insert(last->end(), out[i].tail.begin(), out[i].tail.end());
      }
    }
    total += n;
    if (n < out.size()) return total;
  }
}

void PathSimulator::settle(Flow& flow) {
  if (flow.sender->done()) {
    flow.sender_deadline = NO_DEADLINE;
    // NaN marks an end not yet recorded, so later calls keep the first time.
    if (std::isnan(flow.result.sender_end)) flow.result.sender_end = now_;
  }
  if (flow.receiver->done()) {
    flow.receiver_deadline = NO_DEADLINE;
    if (std::isnan(flow.result.receiver_end)) flow.result.receiver_end = now_;
  }
}

void PathSimulator::start(Flow& flow) {
  flow.started = true;
  flow.sender = flow.config.sender(flow.sender_context, receiver_address(flow.index), flow.chunks);
  flow.receiver =
      flow.config.receiver(flow.receiver_context, sender_address(flow.index), flow.sink, now_);
  // Only the sender is drained here. What the receiver wants to send waits for a datagram or its
  // own deadline.
  drain(*flow.sender, flow.index, true, nullptr);
  flow.sender_deadline = flow.sender->next_deadline();
  flow.receiver_deadline = flow.receiver->next_deadline();
  settle(flow);
}

// Returns false when the machine has been due at once too many times in a row, which ends the run.
bool PathSimulator::wake(Flow& flow, bool sender) {
  Machine& machine = sender ? static_cast<Machine&>(*flow.sender) : *flow.receiver;
  if (sender) ++flow.result.sender_timer_wakes;
  machine.on_timer(now_);
  drain(machine, flow.index, sender, sender ? nullptr : &flow.answer);
  double& deadline = sender ? flow.sender_deadline : flow.receiver_deadline;
  int& stuck = sender ? flow.sender_stuck : flow.receiver_stuck;
  deadline = machine.next_deadline();
  settle(flow);
  // `deadline` is a reference, so it shows the NO_DEADLINE that settle() gives an ended machine,
  // whose last wake is then not counted as stuck.
  if (deadline > now_) {
    stuck = 0;
    return true;
  }
  ++flow.result.stuck_wakes;
  if (++stuck >= STUCK_LIMIT) return false;
  deadline = now_ + STUCK_STEP;
  return true;
}

// After the receiver has ended, the simulator answers for it: a repeated FIN gets the kept answer
// again, in case the first was lost, and other datagrams are ignored.
void PathSimulator::deliver_up(Flow& flow, ByteView bytes) {
  if (flow.receiver->done()) {
    if (!flow.config.answer_repeated_fin || flow.answer.empty()) return;
    if (const auto p = parse_packet_view(bytes); p && is_fin(*p)) {
      ++flow.result.repeated_answers;
      offer(flow.index, false, flow.answer, {});
    }
    return;
  }
  flow.receiver->on_datagram(sender_address(flow.index), bytes, now_);
  drain(*flow.receiver, flow.index, false, &flow.answer);
  flow.receiver_deadline = flow.receiver->next_deadline();
  settle(flow);
}

// An ended sender is still fed; settle() then puts its deadline back to NO_DEADLINE.
void PathSimulator::deliver_down(Flow& flow, ByteView bytes) {
  flow.sender->on_datagram(receiver_address(flow.index), bytes, now_);
  drain(*flow.sender, flow.index, true, nullptr);
  flow.sender_deadline = flow.sender->next_deadline();
  settle(flow);
}

RunResult PathSimulator::run() {
  RunResult result;
  for (;;) {
    if (all_done()) {
      result.stop = StopReason::all_done;
      break;
    }
    // The earliest event; on a tie, the first found: arrivals, then starts, then timers.
    enum class Kind { none, up, down, start, sender_timer, receiver_timer };
    Kind kind = Kind::none;
    double at = NO_DEADLINE;
    Flow* flow = nullptr;
    if (!up_arrivals_->empty()) {
      at = up_arrivals_->front().at;
      kind = Kind::up;
    }
    if (!down_arrivals_->empty() && down_arrivals_->front().at < at) {
      at = down_arrivals_->front().at;
      kind = Kind::down;
    }
    for (const auto& f : flows_) {
      if (!f->started && f->config.start < at) {
        at = f->config.start;
        kind = Kind::start;
        flow = f.get();
      }
    }
    for (const auto& f : flows_) {
      if (!f->started) continue;
      if (f->sender_deadline < at) {
        at = f->sender_deadline;
        kind = Kind::sender_timer;
        flow = f.get();
      }
      if (f->receiver_deadline < at) {
        at = f->receiver_deadline;
        kind = Kind::receiver_timer;
        flow = f.get();
      }
    }
    // Nothing is in flight, waiting to start or due, so no later event could finish the remaining
    // flows.
    if (kind == Kind::none) {
      result.stop = StopReason::idle;
      break;
    }
    // Tested before now_ moves, so end_time is that of the last event handled, not the limit.
    if (at > config_.time_limit) {
      result.stop = StopReason::time_limit;
      break;
    }
    if (result.events >= config_.event_limit) {
      result.stop = StopReason::event_limit;
      break;
    }
    ++result.events;
    // A machine may name a deadline already past; time must not run backwards for it.
    now_ = std::max(now_, at);
    switch (kind) {
      case Kind::up: {
        const Arrivals::Arrival& a = up_arrivals_->front();
        // Feeding it only ever adds to the other direction's arrivals, so `a` stays put.
        deliver_up(*flows_[a.flow], a.view());
        up_arrivals_->pop();
        break;
      }
      case Kind::down: {
        const Arrivals::Arrival& a = down_arrivals_->front();
        deliver_down(*flows_[a.flow], a.view());
        down_arrivals_->pop();
        break;
      }
      case Kind::start:
        start(*flow);
        break;
      case Kind::sender_timer:
      case Kind::receiver_timer:
        if (!wake(*flow, kind == Kind::sender_timer)) result.stop = StopReason::stuck_timer;
        break;
      case Kind::none:
        break;
    }
    // A break inside the switch leaves only the switch, so the stop reason carries the decision
    // out here.
    if (result.stop == StopReason::stuck_timer) break;
  }

  result.end_time = now_;
  result.up = up_.counters();
  result.down = down_.counters();
  for (const auto& f : flows_) {
    FlowResult r = f->result;
    // A flow that never started has no machines to ask and keeps its initial result.
    if (f->started) {
      r.sender = f->sender->outcome();
      r.sender_reason = f->sender->reason();
      r.receiver = f->receiver->outcome();
      r.receiver_reason = f->receiver->reason();
      r.confirmed = f->sender->report().confirmed;
    }
    r.bytes_received = f->sink.bytes();
    // finished() is required too, so that a correct beginning alone does not pass.
    r.content_matches = f->sink.matches() && f->sink.finished();
    r.sender_stats = f->sender_context.stats;
    r.receiver_stats = f->receiver_context.stats;
    r.sender_timeout = f->sender_context.timeout;
    result.flows.push_back(std::move(r));
  }
  return result;
}

}  // namespace upload::testing

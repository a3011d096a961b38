// Stop-and-wait's receiving half as a machine.
#pragma once

#include <array>

#include "machines/receive_machine.hpp"

namespace upload {

// Appends in-order DATA to the sink and acknowledges it; ends delivered on a FIN (refused when
// the sink refuses the file), timed_out after the first-data wait without a first DATA or
// RECEIVER_WAIT without a DATA it acknowledges, first or repeated, failed when a wait fails.
// With a one-bit sender, an apparent repeat whose payload matches none accepted under its
// number ends it lost_step. A failed write ends it file_error; the sender is told why.
class StopAndWaitReceiver final : public ReceiveMachine {
 public:
  StopAndWaitReceiver(Context& context, const SocketAddress& sender, ReceiveSink& sink,
                      const ReceiveSettings& settings, double now);

  void on_receive_error(const std::string& what, double now) override;
  bool sender_verifies() const noexcept override { return numbering_ == Numbering::sixteen_bit; }

  // The last payloads accepted, by their one-bit number. With one bit, a late copy of an older
  // packet looks like the repeat of the last one; a copy of any packet still remembered here
  // is harmless, while an apparent repeat unlike every payload accepted under its number means
  // the two ends have lost step (a stale ACK let the sender move on, or a held copy was taken
  // for new data). Remembering a few rather than one keeps late copies from raising false
  // alarms.
  class RecentPayloads {
   public:
    void remember(int seq, ByteView payload);
    // True when payloads were accepted under `seq` and `payload` is none of those remembered.
    bool contradicts(int seq, ByteView payload) const;

   private:
    struct Entry {
      bool used = false;
      int seq = 0;
      std::size_t size = 0;
      std::size_t hash = 0;
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
  };

 private:
  void trace_silence() const override;
  void trace_corrupt() const override;
  void on_fin(const PacketView& fin) override;
  void on_data(const PacketView& data, double now) override;

  // The sender's numbering, told by the mark of its first DATA packet: one bit, or 16 bits
  // from a sender that verifies. A packet marked the other way afterwards is not this
  // transfer's.
  enum class Numbering { unknown, one_bit, sixteen_bit };
  Numbering numbering_ = Numbering::unknown;
  RecentPayloads recent_;
  std::uint16_t expected_seq_ = 0;
};

}  // namespace upload

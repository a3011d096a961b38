// A first-in first-out queue over one array that it goes round and round: once it has grown to
// the most it ever held, pushes and pops allocate nothing, where a std::deque allocates and frees
// a block every few elements. The relay's delay line, which every datagram passes through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace impair {

template <typename T>
class Ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const T& front() const noexcept { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[wrap(head_ + size_)] = std::move(value);
    ++size_;
  }

  // Takes the front element out; the ring must not be empty.
  T pop_front() {
    T value = std::move(slots_[head_]);
    head_ = wrap(head_ + 1);
    --size_;
    return value;
  }

 private:
  std::size_t wrap(std::size_t i) const noexcept {
    return i < slots_.size() ? i : i - slots_.size();
  }

  void grow() {
    std::vector<T> larger(std::max<std::size_t>(16, 2 * slots_.size()));
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[wrap(head_ + i)]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace impair

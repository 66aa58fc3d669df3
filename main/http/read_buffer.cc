/*
 * Holds the pending bytes as the window from begin_ to end_ in one block. Append and Prepare get
 * room through reserve, which uses the free tail, slides the window to the front or grows the
 * block. The block changes size only in reallocate, so the budget share follows capacity_.
 */
#include "main/http/read_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

namespace app::http {
namespace {

std::size_t fitting(std::size_t n) {
  return std::max(kMinBufferBytes, std::bit_ceil(n));
}

}  // namespace

void ReadBuffer::Consume(std::size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_) std::ignore = reallocate(0);
}

bool ReadBuffer::reserve(std::size_t n, std::size_t cap) {
  if (n <= capacity_ - end_) return true;
  const std::size_t need = Size() + n;
  if (need > cap) return false;
  // 301 needed bytes take a block of 512, but only 400 under a cap of 400.
  if (need > capacity_) return reallocate(std::min(cap, fitting(need)));
  std::memmove(data_.get(), data_.get() + begin_, Size());
  end_ -= begin_;
  begin_ = 0;
  return true;
}

bool ReadBuffer::Append(std::string_view bytes, std::size_t cap) {
  if (bytes.empty()) return true;
  if (!reserve(bytes.size(), cap)) return false;
  std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

std::span<char> ReadBuffer::Prepare(std::size_t n, std::size_t cap) {
  // The inner min keeps the subtraction from wrapping when more than cap is pending.
  n = std::min(n, cap - std::min(cap, Size()));
  if (n == 0 || !reserve(n, cap)) return {};
  return {data_.get() + end_, std::min(n, capacity_ - end_)};
}

void ReadBuffer::Fit() {
  // With 10 bytes pending, a block of up to 512 stays.
  if (Size() > 0 && capacity_ > 2 * fitting(Size())) std::ignore = reallocate(fitting(Size()));
}

void ReadBuffer::Drop() {
  begin_ = end_;
  std::ignore = reallocate(0);
  share_.Settle();
}

bool ReadBuffer::reallocate(std::size_t capacity) {
  if (capacity > capacity_ && !share_.Take(capacity - capacity_)) return false;
  std::unique_ptr<char[]> data;
  if (capacity > 0) {
    data.reset(new char[capacity]);
    if (Size() > 0) std::memcpy(data.get(), data_.get() + begin_, Size());
  }
  if (capacity < capacity_) share_.Give(capacity_ - capacity);
  // Must come before begin_ is reset, since Size() reads both.
  end_ = Size();
  begin_ = 0;
  data_ = std::move(data);
  capacity_ = capacity;
  return true;
}

}  // namespace app::http

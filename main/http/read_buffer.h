#pragma once
// A connection's read buffer: the bytes read and not parsed yet, kept across messages so that
// pipelined bytes stay, and drawn byte for byte from the read budget shared by all connections.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "main/http/read_budget.h"

namespace app::http {

// The smallest read buffer; a buffer holds what is pending rounded up to a power of two.
inline constexpr std::size_t kMinBufferBytes = 256;

// Beast parses a head only once all of it is in one piece, so an incomplete head is kept whole.
// The buffer is as large as what is pending, rounded up to a power of two from kMinBufferBytes,
// and its whole capacity is drawn from the budget; it is freed as soon as nothing is pending, so
// a connection between requests holds none and one that sends a head a byte at a time holds a
// few hundred bytes rather than a page. Used from the connection's own thread only.
class ReadBuffer {
 public:
  // `fd` is the connection's socket, which the budget shuts down for reading if this buffer's
  // wait has to give way (see ReadShare).
  ReadBuffer(ReadBudget& budget, int fd) : share_(budget, fd) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  [[nodiscard]] std::string_view Data() const { return {data_.get() + begin_, end_ - begin_}; }
  [[nodiscard]] std::size_t Size() const { return end_ - begin_; }
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }
  [[nodiscard]] ReadShare& Share() { return share_; }

  // Drops the first `n` pending bytes; frees the memory when none are left.
  void Consume(std::size_t n);

  // Appends `bytes`. False, keeping what was pending, when the buffer would pass `cap` bytes or
  // the budget has no room for its growth.
  [[nodiscard]] bool Append(std::string_view bytes, std::size_t cap);

  // Room for up to `n` more bytes at the end, for a read straight into the buffer: at least one
  // byte, or none when the buffer is at `cap` or the budget has no room. Commit what was read.
  [[nodiscard]] std::span<char> Prepare(std::size_t n, std::size_t cap);
  void Commit(std::size_t n) { end_ += n; }

  // Gives back what a finished large message needed, down to what is pending.
  void Fit();

  // Forgets what is pending, frees the memory and stops waiting: for a connection that closes.
  void Drop();

 private:
  // Moves what is pending into a block of `capacity` bytes (none for 0); false, changing
  // nothing, when the budget has no room for the growth.
  bool reallocate(std::size_t capacity);
  // Makes room for `n` more bytes at the end, within `cap`.
  bool reserve(std::size_t n, std::size_t cap);

  ReadShare share_;  // declared first, so it outlives the memory it accounts for
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace app::http

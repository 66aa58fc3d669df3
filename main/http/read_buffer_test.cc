#include "main/http/read_buffer.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <gtest/gtest.h>

namespace app::http {
namespace {

constexpr std::size_t kCap = 1 << 20;
constexpr int kNoSocket = -1;  // nothing here waits, so the budget never shuts one down

TEST(ReadBuffer, HoldsWhatIsPendingInAPowerOfTwoDrawnFromTheBudget) {
  ReadBudget budget(1 << 20);
  ReadBuffer buffer(budget, kNoSocket);
  const struct {
    std::size_t append;
    std::size_t consume;
    std::size_t capacity;  // afterwards, and what the budget counts
  } steps[] = {
      {1, 0, 256},
      {300, 0, 512},  // 301 pending
      {1000, 0, 2048},
      {0, 1200, 2048},  // 101 pending: the room is kept for the rest
      {100, 0, 2048},
      {0, 201, 0},  // nothing pending: freed
      {100 << 10, 0, 128 << 10},
  };
  std::string want;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "append " << s.append << ", consume " << s.consume);
    const std::string bytes(s.append, static_cast<char>('a' + want.size() % 26));
    ASSERT_TRUE(buffer.Append(bytes, kCap));
    want += bytes;
    buffer.Consume(s.consume);
    want.erase(0, s.consume);
    EXPECT_EQ(buffer.Data(), want);
    EXPECT_EQ(buffer.Capacity(), s.capacity);
    EXPECT_EQ(budget.Used(), s.capacity);
  }
  // Once the large message is parsed, what is left shrinks back to its own size.
  buffer.Consume(want.size() - 10);
  buffer.Fit();
  EXPECT_EQ(buffer.Data(), want.substr(want.size() - 10));
  EXPECT_EQ(buffer.Capacity(), 256u);
  EXPECT_EQ(budget.Used(), 256u);
  buffer.Drop();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(ReadBuffer, MovesPendingBytesForwardWhenTheRoomSuffices) {
  ReadBudget budget(1 << 20);
  ReadBuffer buffer(budget, kNoSocket);
  ASSERT_TRUE(buffer.Append(std::string(200, 'x'), kCap));
  buffer.Consume(150);
  ASSERT_TRUE(buffer.Append(std::string(150, 'y'), kCap));
  EXPECT_EQ(buffer.Data(), std::string(50, 'x') + std::string(150, 'y'));
  EXPECT_EQ(buffer.Capacity(), 256u);
}

TEST(ReadBuffer, RefusesToPassItsCapOrTheBudgetAndKeepsWhatItHas) {
  ReadBudget budget(4096);
  ReadBuffer buffer(budget, kNoSocket);
  ASSERT_TRUE(buffer.Append("GET / ", 1000));
  EXPECT_FALSE(buffer.Append(std::string(995, 'a'), 1000));  // past the cap
  EXPECT_TRUE(buffer.Append(std::string(994, 'a'), 1000));   // up to it: 1000 bytes in 1000
  EXPECT_EQ(buffer.Capacity(), 1000u);
  EXPECT_TRUE(buffer.Prepare(10, 1000).empty());
  EXPECT_FALSE(buffer.Append(std::string(4000, 'b'), kCap));  // past the budget
  EXPECT_EQ(buffer.Data(), "GET / " + std::string(994, 'a'));
  EXPECT_EQ(budget.Used(), 1000u);
}

TEST(ReadBuffer, TakesReadsStraightIntoItsRoom) {
  ReadBudget budget(1 << 20);
  ReadBuffer buffer(budget, kNoSocket);
  const std::string_view read = "GET / HTTP/1.1\r\n";
  std::span<char> room = buffer.Prepare(16 << 10, kCap);
  ASSERT_GE(room.size(), read.size());
  EXPECT_LE(room.size(), 16u << 10);
  std::memcpy(room.data(), read.data(), read.size());
  buffer.Commit(read.size());
  EXPECT_EQ(buffer.Data(), read);
  EXPECT_EQ(budget.Used(), buffer.Capacity());
}

}  // namespace
}  // namespace app::http

// The output buffers and byte queues as pure bookkeeping: the policies' edge cases, the capacity
// rule and a randomised check of the offsets against the stream a child produced.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "keeper/children/buffer.h"

namespace nv::children {
namespace {

std::string deliver(OutputBuffer& b, bool detaching, size_t max = SIZE_MAX) {
  std::string_view p = buffer_pending_slice(b, detaching);
  size_t w = std::min(max, p.size());
  std::string sent(p.substr(0, w));
  if (w > 0) buffer_delivered(b, b.start(), p, w);
  return sent;
}

TEST(ChildrenBuffer, LinesDeliversWholeLinesOnly) {
  OutputBuffer b(BufPolicy::kLines, kLinesCap);
  append_output(b, "abc\ndef");
  EXPECT_EQ(deliver(b, false), "abc\n");
  EXPECT_EQ(b.line_start, 4u);
  EXPECT_EQ(b.base, 4u);
  EXPECT_EQ(deliver(b, false), "");
  EXPECT_EQ(buffer_idle_delivery(b, false), IdleDelivery::kWait);
  b.eof = true;
  EXPECT_EQ(deliver(b, false), "def");
  EXPECT_EQ(buffer_idle_delivery(b, false), IdleDelivery::kClose);
}

TEST(ChildrenBuffer, RingKeepsNewestAndReplaysToEachReader) {
  OutputBuffer b(BufPolicy::kRing, kRingCap);
  std::string chunk(10000, 'r');
  for (int i = 0; i < 30; ++i) append_output(b, chunk);
  EXPECT_EQ(b.held(), 262144u);
  EXPECT_EQ(b.base, 37856u);
  EXPECT_EQ(b.dropped, 37856u);
  buffer_reader_attached(b);
  EXPECT_EQ(deliver(b, false).size(), 262144u);
  EXPECT_EQ(deliver(b, false), "");
  buffer_reader_attached(b);
  EXPECT_EQ(deliver(b, false).size(), 262144u);
  // A caught-up reader loses nothing to trimming.
  append_output(b, std::string(1000, 's'));
  EXPECT_EQ(b.dropped, 37856u);
  EXPECT_EQ(deliver(b, false), std::string(1000, 's'));
  EXPECT_EQ(buffer_idle_delivery(b, true), IdleDelivery::kClose);
}

TEST(ChildrenBuffer, TailIsNotRedelivered) {
  OutputBuffer b(BufPolicy::kTail, kTailCap);
  append_output(b, "warning\n");
  EXPECT_EQ(deliver(b, false), "warning\n");
  EXPECT_EQ(b.held(), 0u);
  buffer_reader_attached(b);
  EXPECT_EQ(deliver(b, false), "");
}

TEST(ChildrenBuffer, LostLinesReaderRewindsToTheLineStart) {
  OutputBuffer b(BufPolicy::kLines, kLinesCap);
  append_output(b, "abc\ndef\n");
  EXPECT_EQ(deliver(b, false, 6), "abc\nde");
  buffer_reader_lost(b);
  EXPECT_EQ(deliver(b, false), "def\n");
}

TEST(ChildrenBuffer, DetachingLinesReaderGetsTheRestOfItsLineOnly) {
  OutputBuffer b(BufPolicy::kLines, kLinesCap);
  append_output(b, "abc\ndef\nghi\n");
  EXPECT_EQ(deliver(b, false, 6), "abc\nde");
  EXPECT_EQ(deliver(b, true), "f\n");
  EXPECT_EQ(deliver(b, true), "");
  EXPECT_EQ(buffer_idle_delivery(b, true), IdleDelivery::kClose);
  // At a line boundary a departing reader is closed at once.
  OutputBuffer c(BufPolicy::kLines, kLinesCap);
  append_output(c, "one\ntwo\n");
  EXPECT_EQ(deliver(c, true), "");
  EXPECT_EQ(buffer_idle_delivery(c, true), IdleDelivery::kClose);
}

TEST(ChildrenBuffer, FullLinesBufferHandsOutAnOverlongLineAndReadsOn) {
  OutputBuffer b(BufPolicy::kLines, 16);
  append_output(b, std::string(20, 'x'));
  EXPECT_TRUE(b.stops_reading());
  EXPECT_EQ(deliver(b, false, 12), std::string(12, 'x'));
  // The delivered head is given up so that the child can go on writing the rest of the line.
  EXPECT_FALSE(b.stops_reading());
  EXPECT_EQ(b.held(), 8u);
  // The rest of the line follows as it comes, and the next line is whole again.
  EXPECT_EQ(deliver(b, false, 3), "xxx");
  append_output(b, "yy\nzz");
  EXPECT_EQ(deliver(b, true), "xxxxxyy\n");
  EXPECT_EQ(buffer_idle_delivery(b, true), IdleDelivery::kClose);
  EXPECT_EQ(deliver(b, false), "");
}

TEST(ChildrenBuffer, FinishedStreamClosesItsReader) {
  OutputBuffer b(BufPolicy::kLines, kLinesCap);
  b.eof = true;
  EXPECT_EQ(buffer_idle_delivery(b, false), IdleDelivery::kClose);
}

TEST(ChildrenByteQueue, CompactsOnlyPastSixtyFourKiBAndHalfTheVector) {
  ByteQueue q;
  q.append(std::string(100000, 'q'));
  q.consume(65536);
  EXPECT_EQ(q.head(), 65536u);
  ByteQueue r;
  r.append(std::string(100000, 'q'));
  r.consume(65537);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.size(), 100000u - 65537u);
}

TEST(ChildrenByteQueue, ShrinkRule) {
  struct Row {
    size_t capacity;
    size_t length;
    size_t expected;
  } rows[] = {
      {4u << 20, 500000, 1u << 20},
      {4u << 20, 1500000, 4u << 20},
      {1u << 20, 10, 1u << 20},
      {8u << 20, 1000000, 2000000},
  };
  for (const Row& row : rows) {
    std::vector<char> v;
    v.reserve(row.capacity);
    v.resize(row.length, 'v');
    size_t before = v.capacity();
    shrink_bytes(v);
    EXPECT_EQ(v.capacity(), row.expected == row.capacity ? before : row.expected)
        << row.capacity << " " << row.length;
    EXPECT_EQ(v.size(), row.length);
  }
}

// Random appends, partial deliveries, attaches, lost readers and departures: offsets stay
// ordered and every delivered byte is the stream's byte at that offset.
TEST(ChildrenBuffer, RandomisedOffsetsMatchTheStream) {
  for (BufPolicy policy : {BufPolicy::kLines, BufPolicy::kRing, BufPolicy::kTail}) {
    std::mt19937 rng(static_cast<unsigned>(policy) + 7);
    size_t cap = 4096;
    OutputBuffer b(policy, cap);
    std::string stream;
    bool detaching = false;
    for (int step = 0; step < 20000; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 4) {
        if (b.stops_reading()) continue;
        std::string data(rng() % 700, 'a');
        for (char& ch : data) ch = static_cast<char>(rng() % 20 == 0 ? '\n' : 'a' + rng() % 26);
        append_output(b, data);
        stream += data;
      } else if (op < 8) {
        std::string_view p = buffer_pending_slice(b, detaching);
        uint64_t start = b.start();
        ASSERT_EQ(std::string(p), stream.substr(start, p.size()));
        if (!p.empty()) buffer_delivered(b, start, p, 1 + rng() % p.size());
      } else if (op == 8) {
        if (rng() % 2) {
          buffer_reader_attached(b);
        } else {
          buffer_reader_lost(b);
        }
        detaching = false;
      } else {
        detaching = !detaching;
      }
      ASSERT_LE(b.base, b.end());
      ASSERT_EQ(b.end(), stream.size());
      ASSERT_EQ(std::string(b.bytes.view()), stream.substr(b.base));
      if (policy == BufPolicy::kLines) {
        ASSERT_LE(b.base, b.line_start);
        ASSERT_LE(b.line_start, b.cursor);
        ASSERT_LE(b.cursor, b.end());
        ASSERT_EQ(b.dropped, 0u);
      } else {
        ASSERT_LE(b.held(), cap);
      }
    }
  }
}

}  // namespace
}  // namespace nv::children

// The output buffers and byte queues as pure bookkeeping: the policies' edge cases, the capacity
// rule and a randomised check of the offsets against the stream a child produced.
#include "keeper/children/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace nv::children {
namespace {

std::string pending_bytes(const OutputBuffer& b, PendingRun p) {
  return b.bytes.copy(static_cast<size_t>(p.start - b.base), p.len);
}

std::string deliver(OutputBuffer& b, bool detaching, size_t max = SIZE_MAX) {
  PendingRun p = buffer_pending_slice(b, detaching);
  size_t w = std::min(max, p.len);
  std::string sent = pending_bytes(b, p).substr(0, w);
  if (w > 0) buffer_delivered(b, p, w);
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

// While a reader is attached, a terminal's output is read only as far as the ring can hold what
// that reader has not received; nobody watching, it keeps the newest bytes.
TEST(ChildrenBuffer, WatchedRingIsReadOnlyAsFarAsItsReaderKeepsUp) {
  OutputBuffer b(BufPolicy::kRing, 16);
  buffer_reader_attached(b);
  EXPECT_EQ(b.read_room(true, 64), 16u);
  append_output(b, std::string(10, 'a'));
  EXPECT_EQ(b.read_room(true, 64), 6u);
  EXPECT_EQ(b.read_room(true, 4), 4u);
  append_output(b, std::string(6, 'b'));
  EXPECT_TRUE(b.stops_reading(true));
  EXPECT_EQ(deliver(b, false, 5), "aaaaa");
  // Room for what was delivered: appending it trims only delivered bytes.
  ASSERT_EQ(b.read_room(true, 64), 5u);
  append_output(b, "ccccc");
  EXPECT_EQ(b.dropped, 0u);
  EXPECT_EQ(b.base, 5u);
  EXPECT_EQ(deliver(b, false), "aaaaabbbbbbccccc");
  // A new reader is replayed every held byte, so its ring is full again until it reads.
  buffer_reader_attached(b);
  EXPECT_EQ(b.read_room(true, 64), 0u);
  // Nobody watching: read on, the oldest bytes go.
  EXPECT_EQ(b.read_room(false, 64), 64u);
  append_output(b, std::string(4, 'd'));
  EXPECT_EQ(b.held(), 16u);
  EXPECT_EQ(b.base, 9u);
  // Other policies do not depend on the reader.
  OutputBuffer tail(BufPolicy::kTail, 16);
  append_output(tail, std::string(16, 't'));
  EXPECT_EQ(tail.read_room(true, 64), 64u);
  OutputBuffer lines(BufPolicy::kLines, 16);
  append_output(lines, std::string(15, 'l'));
  EXPECT_EQ(lines.read_room(true, 64), 64u);
  EXPECT_EQ(lines.read_room(false, 64), 64u);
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
  EXPECT_TRUE(b.stops_reading(true));
  EXPECT_TRUE(b.stops_reading(false));
  EXPECT_EQ(deliver(b, false, 12), std::string(12, 'x'));
  // The delivered head is given up so that the child can go on writing the rest of the line.
  EXPECT_FALSE(b.stops_reading(true));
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

// Consuming from the front never moves the bytes that remain, and memory is given back as the
// bytes go: a queue that held megabytes and now holds little holds little.
TEST(ChildrenByteQueue, ConsumingNeverMovesTheRestAndGivesMemoryBack) {
  ByteQueue q;
  std::string stream;
  for (int i = 0; i < 8 * 1024; ++i)
    stream += std::string(1023, static_cast<char>('a' + i % 26)) + "\n";
  q.append(stream);
  EXPECT_EQ(q.size(), stream.size());
  // Slack: a partly used chunk at each end.
  EXPECT_LE(q.memory(), stream.size() + 2 * ByteQueue::kLargeChunk);
  iovec first{};
  ASSERT_EQ(q.gather(100000, 1, &first, 1), 1u);
  size_t consumed = 0;
  for (size_t piece : {1u, 999u, 65536u, 30000u}) {
    q.consume(piece);
    consumed += piece;
    iovec now{};
    ASSERT_EQ(q.gather(100000 - consumed, 1, &now, 1), 1u);
    EXPECT_EQ(now.iov_base, first.iov_base) << "after consuming " << consumed;
  }
  EXPECT_EQ(q.to_string(), stream.substr(consumed));
  q.consume(q.size() - 3000000);
  EXPECT_EQ(q.to_string(), stream.substr(stream.size() - 3000000));
  EXPECT_LE(q.memory(), 3000000 + 2 * ByteQueue::kLargeChunk);
  q.consume(q.size() - 10);
  EXPECT_LE(q.memory(), 10 + ByteQueue::kLargeChunk);
  q.consume(10);
  EXPECT_EQ(q.memory(), 0u);
  EXPECT_TRUE(q.empty());
  // A small queue stays small, and one that stays under 1 MiB keeps its chunks small too.
  ByteQueue small;
  small.append("{\"ok\":true}\n");
  EXPECT_LE(small.memory(), 1024u);
  ByteQueue medium;
  medium.append(stream.substr(0, 1000000));
  EXPECT_LE(medium.memory(), 1000000 + ByteQueue::kChunk);
  medium.consume(999990);
  EXPECT_LE(medium.memory(), ByteQueue::kChunk);
}

// Reads land in the queue in place, in at most two runs, whatever was there before.
TEST(ChildrenByteQueue, PreparedRoomTakesReadsInPlace) {
  for (size_t before : {0u, 1u, 4000u, 65535u, 65536u, 200000u, 1100000u}) {
    ByteQueue q;
    std::string expected(before, 'p');
    q.append(expected);
    for (int round = 0; round < 12; ++round) {
      iovec room[2];
      size_t runs = q.prepare(65536, room);
      ASSERT_GE(runs, 1u);
      ASSERT_LE(runs, 2u);
      size_t total = 0;
      for (size_t i = 0; i < runs; ++i) total += room[i].iov_len;
      ASSERT_EQ(total, 65536u);
      // Fill some of the room, as a read would.
      size_t n = round % 3 == 0 ? 0 : (round * 7919u) % 65537u;
      size_t left = n;
      for (size_t i = 0; i < runs && left > 0; ++i) {
        size_t k = std::min(left, room[i].iov_len);
        for (size_t j = 0; j < k; ++j)
          static_cast<char*>(room[i].iov_base)[j] =
              static_cast<char>('A' + (expected.size() + j) % 26);
        for (size_t j = 0; j < k; ++j)
          expected.push_back(static_cast<char>('A' + expected.size() % 26));
        left -= k;
      }
      q.commit(n);
      ASSERT_EQ(q.size(), expected.size()) << before << " round " << round;
      ASSERT_EQ(q.to_string(), expected) << before << " round " << round;
    }
  }
}

TEST(ChildrenByteQueue, FindsAcrossChunks) {
  std::string stream(3 * 65536 + 17, 'x');
  for (size_t at : {0u, 65535u, 65536u, 131071u, 140000u, 3u * 65536u + 16u}) stream[at] = '\n';
  // After a consumed head, in small chunks, and in the large chunks of a queue past 1 MiB.
  for (size_t prefix : {10u, 1100000u}) {
    SCOPED_TRACE(prefix);
    ByteQueue q;
    q.append(std::string(prefix, '-'));
    for (size_t i = 0; i < stream.size(); i += 5000)
      q.append(std::string_view(stream).substr(i, 5000));
    q.consume(prefix);
    struct Row {
      size_t from;
      size_t to;
    } rows[] = {
        {0, stream.size()},      {1, 65536}, {65536, 65537},   {65537, 140000}, {70000, 70001},
        {140001, stream.size()}, {5, 5},     {131071, 131072}, {0, 1}};
    for (const Row& row : rows) {
      size_t first = stream.substr(row.from, row.to - row.from).find('\n');
      size_t last = stream.substr(row.from, row.to - row.from).rfind('\n');
      EXPECT_EQ(q.find('\n', row.from, row.to),
                first == std::string::npos ? ByteQueue::npos : row.from + first)
          << row.from << ".." << row.to;
      EXPECT_EQ(q.rfind('\n', row.from, row.to),
                last == std::string::npos ? ByteQueue::npos : row.from + last)
          << row.from << ".." << row.to;
    }
    std::string spare;
    EXPECT_EQ(q.peek(65530, 20, spare), stream.substr(65530, 20));
    EXPECT_EQ(q.peek(3, 20, spare), stream.substr(3, 20));
    ByteQueue moved;
    moved.append_from(q, 65000, 70000);
    EXPECT_EQ(moved.to_string(), stream.substr(65000, 70000));
  }
}

// Random appends, partial deliveries, attaches, lost readers and departures: offsets stay
// ordered and every delivered byte is the stream's byte at that offset. `watched`: a reader is
// attached, so the read gate applies to every append.
void randomised_offsets_match_the_stream(BufPolicy policy, bool watched) {
  std::mt19937 rng(static_cast<unsigned>(policy) + 7);
  size_t cap = 4096;
  OutputBuffer b(policy, cap);
  std::string stream;
  bool detaching = false;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 4) {
      size_t room = b.read_room(watched, 700);
      if (room == 0) continue;
      std::string data(rng() % (room + 1), 'a');
      for (char& ch : data) ch = static_cast<char>(rng() % 20 == 0 ? '\n' : 'a' + rng() % 26);
      if (rng() % 2) {
        append_output(b, data);
      } else {
        // As a read straight into the buffer does it.
        iovec room[2];
        size_t runs = b.bytes.prepare(ByteQueue::kChunk, room);
        size_t left = data.size();
        for (size_t i = 0, at = 0; i < runs && left > 0; ++i) {
          size_t k = std::min(left, room[i].iov_len);
          std::memcpy(room[i].iov_base, data.data() + at, k);
          at += k;
          left -= k;
        }
        b.bytes.commit(data.size());
        buffer_appended(b, data.size());
      }
      stream += data;
    } else if (op < 8) {
      PendingRun p = buffer_pending_slice(b, detaching);
      ASSERT_EQ(p.start, b.start());
      ASSERT_EQ(pending_bytes(b, p), stream.substr(p.start, p.len));
      if (!p.empty()) buffer_delivered(b, p, 1 + rng() % p.len);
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
    ASSERT_EQ(b.bytes.to_string(), stream.substr(b.base));
    if (policy == BufPolicy::kLines) {
      ASSERT_LE(b.base, b.line_start);
      ASSERT_LE(b.line_start, b.cursor);
      ASSERT_LE(b.cursor, b.end());
      ASSERT_EQ(b.dropped, 0u);
    } else {
      ASSERT_LE(b.held(), cap);
      if (watched) {
        ASSERT_EQ(b.dropped, 0u);
      }
    }
  }
}

// One case per policy, so that they run side by side.
TEST(ChildrenBuffer, RandomisedOffsetsMatchTheStreamLinesWatched) {
  randomised_offsets_match_the_stream(BufPolicy::kLines, true);
}

TEST(ChildrenBuffer, RandomisedOffsetsMatchTheStreamRing) {
  randomised_offsets_match_the_stream(BufPolicy::kRing, false);
}

TEST(ChildrenBuffer, RandomisedOffsetsMatchTheStreamRingWatched) {
  randomised_offsets_match_the_stream(BufPolicy::kRing, true);
}

TEST(ChildrenBuffer, RandomisedOffsetsMatchTheStreamTail) {
  randomised_offsets_match_the_stream(BufPolicy::kTail, false);
}

}  // namespace
}  // namespace nv::children

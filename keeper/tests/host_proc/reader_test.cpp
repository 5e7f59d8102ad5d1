// The host output reader over real pipes: line splitting, the end of the output, deadlines, and
// the pause handshake a hand-over uses.
#include "host_proc/reader.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "support.h"

namespace nv::test {
namespace {

// Drives a HostReader through a pipe or a real child process: bytes go in at the write end, and
// read_host_line gives back lines or an error such as "closed" or "timed out". Some tests read on
// their own thread, while others leave the reading to a second thread and call pause_host_reader,
// resume_host_reader or close_host_reader meanwhile; the two sides meet in the reader's locked
// state. A reading thread ends when the write end is closed or the reader is, so one of these must
// happen before it is joined.
struct PipeReader {
  UniqueFd write;
  std::shared_ptr<HostReader> reader;
};

// `initial` stands for bytes read before this reader existed and comes ahead of what the pipe
// holds. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
PipeReader pipe_reader(std::string initial = {}) {
  auto p = make_pipe();
  EXPECT_TRUE(p.ok());
  return {std::move(p->write), new_host_reader(std::move(p->read), std::move(initial))};
}

// Every line until the end, as the supervisor's line source gives them.
std::vector<std::string> all_lines(HostReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    // The 20 s apply to each line, not to the whole output. A time-out ends the loop as well, but
    // fails the check on "closed".
    auto line = read_host_line(reader, Clock::now() + 20s);
    if (!line) {
      EXPECT_EQ(line.message(), "closed");
      return out;
    }
    out.push_back(*line);
  }
}

TEST(HostReader, SplitsLinesAndDeliversTheUnterminatedRestAtTheEnd) {
  // The replacement character in UTF-8. FF and FE are replaced one by one, so two bad bytes give
  // two of them.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string initial;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  // One CR directly before the newline is dropped: "c\r\r\n" gives "c\r". A CR at the end of the
  // output has no newline after it and stays. Output that ends with a newline gives no extra empty
  // line, and empty output gives no line at all.
  const Case cases[] = {
      {"", {"a\nb\r\n", "c\r\r\n", "\n", "tail"}, {"a", "b", "c\r", "", "tail"}},
      {"", {"pa", "rt", "ial\nend\r"}, {"partial", "end\r"}},  // no stripping at the end
      {"", {"bad \xFF\xFE bytes\n"}, {"bad " + r + r + " bytes"}},
      {"carried\nhalf", {"-line\n"}, {"carried", "half-line"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    auto p = pipe_reader(c.initial);
    // Everything is written before anything is read, which works because these few bytes fit into
    // the pipe.
    for (const auto& w : c.writes) ASSERT_TRUE(write_all_fd(p.write.get(), w).ok());
    p.write.reset();
    EXPECT_EQ(all_lines(*p.reader), c.lines);
  }
}

TEST(HostReader, ADeadlineGivesTimedOutAndLaterBytesStillArrive) {
  auto p = pipe_reader();
  auto line = read_host_line(*p.reader, Clock::now() + 30ms);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.message(), "timed out");
  // A deadline that has already passed must return at once and not wait for data.
  EXPECT_EQ(read_host_line(*p.reader, Clock::now() - 1s).message(), "timed out");
  ASSERT_TRUE(write_all_fd(p.write.get(), "later\n").ok());
  EXPECT_EQ(read_host_line(*p.reader, Clock::now() + 20s).value(), "later");
}

TEST(HostReader, APoisonedReaderIsClosed) {
  // A complete line is waiting in the buffer, yet after the poisoning it is not given out.
  auto p = pipe_reader("line\n");
  p.reader->state.poison_for_test();
  EXPECT_EQ(read_host_line(*p.reader).message(), "closed");
  EXPECT_EQ(pause_host_reader(*p.reader).message(), "host reader poisoned");
}

TEST(HostReader, AnOverLongLineGivesItsHeadAndSkipsItsRest) {
  // Exactly as long as the limit, so the newline after it still makes a whole line; one more byte
  // makes it too long.
  const std::string head(kMaxHostLine, 'h');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;
    bool cut;
  };
  const Case cases[] = {
      {"exactly the limit", head + "\nnext\n", {head, "next"}, false},
      {"one byte over", head + "x\nnext\n", {head, "next"}, true},
      {"far over, then more lines",
       head + std::string(3 * kMaxHostLine, 'y') + "\na\nb\n",
       {head, "a", "b"},
       true},
      {"over and never ended", head + std::string(kMaxHostLine, 'z'), {head}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    LogPipe log;
    auto reader = new_host_reader(std::move(p->read), {}, log.fd());
    // A thread of its own, because the texts are larger than a pipe normally holds: writing them
    // here would block before all_lines began to read. It also closes the write end, without which
    // all_lines would not see the end.
    std::thread writer([&] {
      (void)write_all_fd(p->write.get(), c.bytes);
      p->write.reset();
    });
    EXPECT_EQ(all_lines(*reader), c.lines);
    writer.join();
    std::string said =
        "[agent-host] an output line longer than 1048576 bytes was cut short; "
        "the rest of it was skipped\n";
    // The whole log is compared, so a line that is cut must be reported exactly once, however much
    // of it was skipped.
    EXPECT_TRUE(eventually([&] { return log.text() == (c.cut ? said : ""); })) << log.text();
  }
}

TEST(HostReader, AHostThatNeverEndsALineKeepsTheBufferBounded) {
  auto p = make_pipe();
  ASSERT_TRUE(p.ok());
  LogPipe log;
  auto reader = new_host_reader(std::move(p->read), {}, log.fd());
  // 100 MiB without a newline, sent as 1600 chunks of 64 KiB. A reader that kept the skipped part
  // would need about a hundred times the limit of one line.
  constexpr size_t kFlood = size_t{100} << 20;
  std::thread writer([&] {
    const std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; sent < kFlood; sent += chunk.size()) {
      if (!write_all_fd(p->write.get(), chunk).ok()) return;
    }
    (void)write_all_fd(p->write.get(), "\nafter\n");
    p->write.reset();
  });
  auto lines = all_lines(*reader);
  // Joined before the first ASSERT, since leaving the test with a thread still joinable would end
  // the whole process.
  writer.join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxHostLine);
  EXPECT_EQ(lines[1], "after");
  // The buffer never held much more than one line and one read.
  EXPECT_LE(reader->state.lock_ignoring_poison()->buffer.capacity(), 2 * kMaxHostLine);
}

// Counts the bytes waiting in the pipe without taking them, which shows from outside whether the
// reader has read.
size_t bytes_in_pipe(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return static_cast<size_t>(n);
}

// A reader thread that keeps every line it reads, as the supervisor would.
class Consumer {
 public:
  explicit Consumer(std::shared_ptr<HostReader> reader) : reader_(std::move(reader)) {
    // Started in the constructor's body and not in the initializer list: thread_ is declared
    // before the mutex and the lines, which must exist before the thread uses them.
    thread_ = std::thread([this] {
      for (;;) {
        auto line = read_host_line(*reader_);
        // Taken after the read has returned, so lines() and done() can answer while the thread
        // waits for input.
        std::lock_guard lock(mutex_);
        if (!line) {
          done_ = true;
          return;
        }
        lines_.push_back(*line);
      }
    });
  }
  // Waits for the read loop to finish, so the output must have ended or the reader been closed by
  // then.
  ~Consumer() { thread_.join(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::shared_ptr<HostReader> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool done_ = false;
};

TEST(HostReader, APausedReaderNeitherReadsNorDeliversUntilResumed) {
  auto p = pipe_reader();
  int read_end = p.reader->fd.get();
  Consumer consumer(p.reader);
  ASSERT_TRUE(write_all_fd(p.write.get(), "one\npart").ok());
  ASSERT_TRUE(eventually([&] { return consumer.lines().size() == 1; }));
  // "part" has been read into the reader, not yet given out.
  ASSERT_TRUE(eventually([&] { return bytes_in_pipe(read_end) == 0; }));

  auto pending = pause_host_reader(*p.reader);
  ASSERT_TRUE(pending.ok()) << pending.message();
  // The pause hands out the text read so far without a newline. It is a copy: the reader keeps its
  // own, which is why "partial" comes out whole after the resume.
  EXPECT_EQ(*pending, "part");
  EXPECT_TRUE(p.reader->state.lock().value()->paused);

  // While paused the bytes stay in the pipe, where a hand-over would find them.
  const std::string later = "ial\ntwo\nthree";
  ASSERT_TRUE(write_all_fd(p.write.get(), later).ok());
  // Watches for 200 ms that none of the 13 bytes are taken.
  EXPECT_FALSE(eventually([&] { return bytes_in_pipe(read_end) != later.size(); }, 200ms));
  EXPECT_EQ(consumer.lines(), std::vector<std::string>{"one"});

  resume_host_reader(*p.reader);
  // Closing the write end is what releases "three", which has no newline.
  p.write.reset();
  ASSERT_TRUE(eventually([&] { return consumer.done(); }));
  EXPECT_EQ(consumer.lines(), (std::vector<std::string>{"one", "partial", "two", "three"}));
  EXPECT_FALSE(p.reader->state.lock().value()->paused);
}

TEST(HostReader, AClosedReaderEndsAndLeavesThePipeToItsNewOwner) {
  auto p = pipe_reader();
  int read_end = p.reader->fd.get();
  Consumer consumer(p.reader);
  ASSERT_TRUE(write_all_fd(p.write.get(), "one\n").ok());
  ASSERT_TRUE(eventually([&] { return consumer.lines().size() == 1; }));
  ASSERT_TRUE(pause_host_reader(*p.reader).ok());
  // What the host writes after the pause belongs to whoever took the pipe over.
  ASSERT_TRUE(write_all_fd(p.write.get(), "two\n").ok());

  // The write end is still open, so the close alone has to wake the consumer and end it.
  close_host_reader(*p.reader);
  ASSERT_TRUE(eventually([&] { return consumer.done(); }));
  EXPECT_EQ(consumer.lines(), std::vector<std::string>{"one"});
  // The 4 bytes of "two\n" are still in the pipe, and the descriptor can still be asked, so
  // closing the reader does not close the pipe itself.
  EXPECT_EQ(bytes_in_pipe(read_end), 4u);
  // A closed reader reads nothing even when asked again.
  auto again = read_host_line(*p.reader, Clock::now() + 20s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "closed");
  EXPECT_EQ(bytes_in_pipe(read_end), 4u);
}

TEST(HostReader, APauseFailsWhenTheHostHasExitedOrTheReaderDoesNotAnswer) {
  {
    auto p = pipe_reader();
    Consumer consumer(p.reader);
    p.write.reset();
    // The end must have been read first, since that is how the reader learns that the host has
    // gone.
    ASSERT_TRUE(eventually([&] { return consumer.done(); }));
    EXPECT_EQ(pause_host_reader(*p.reader).message(), "the host has exited");
    EXPECT_FALSE(p.reader->state.lock().value()->pause_requested);
  }
  {
    // Nobody reads: the request is withdrawn after the time-out.
    auto p = pipe_reader();
    // A pause needs an answer from a thread that is reading, and here there is none.
    auto result = pause_host_reader(*p.reader, 50ms);
    EXPECT_EQ(result.message(), "the host's output reader did not pause in time");
    EXPECT_FALSE(p.reader->state.lock().value()->pause_requested);
  }
}

TEST(HostReader, APauseWaitsItsFullTimeInRealTime) {
  auto p = pipe_reader();
  auto started = Clock::now();
  auto result = pause_host_reader(*p.reader);  // the production three seconds
  // Just a lower bound, as a busy machine may take longer.
  EXPECT_GE(Clock::now() - started, 3s);
  EXPECT_EQ(result.message(), "the host's output reader did not pause in time");
}

TEST(HostReader, PauseAndResumeManyTimesWhileAHostFloods) {
  auto host = spawn_host_process(fixture_spec("flood.sh", {"50000"}));
  ASSERT_TRUE(host.ok());
  auto reader = new_host_reader(std::move(host->stdout_fd));
  std::atomic<int> seen{0};
  std::atomic<bool> in_order{true};
  std::thread consumer([&] {
    for (;;) {
      auto line = read_host_line(*reader);
      if (!line) return;
      // fetch_add gives the old count, so the first line is compared with {"n":1}. One lost or
      // doubled line would shift the lines after it and fail the order check.
      int n = seen.fetch_add(1) + 1;
      if (*line != "{\"n\":" + std::to_string(n) + "}") in_order.store(false);
      if (n == 50000) return;
    }
  });
  int pauses = 0;
  while (seen.load() < 50000 && pauses < 200) {
    // The pending text is not needed here: the reader goes on with its own copy after the resume.
    auto pending = pause_host_reader(*reader);
    ASSERT_TRUE(pending.ok()) << pending.message();
    resume_host_reader(*reader);
    ++pauses;
  }
  consumer.join();
  EXPECT_EQ(seen.load(), 50000);
  EXPECT_TRUE(in_order.load());
  host->stdin_fd.reset();
  EXPECT_EQ(wait_host_exit(*host), std::optional<int>(0));
}

}  // namespace
}  // namespace nv::test

#include "base/line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace livanto {
namespace {

using namespace std::chrono_literals;

// A stream that takes nothing until it is opened, as a pipe whose reader stalls.
class GatedBuf : public std::streambuf {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // True once a write waits at the closed gate; false when `limit` passed first.
  bool waitForWriter(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock lk(mu_);
    if (!open_) {
      waiting_ = true;
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return open_; });
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
  std::string text_;
};

TEST(LineWriter, LinesOfManyThreadsArriveWholeAndInTheirOrder) {
  std::ostringstream out;
  {
    LineWriter w(out);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&w, t] {
        for (int i = 0; i < 2000; ++i) w.write(fmt::format("t{} {:04}\n", t, i));
      });
    for (auto& th : writers) th.join();
    w.flush();
    // Everything written before flush() is in the stream when it returns.
    EXPECT_EQ(out.str().size(), 4u * 2000u * 8u);
  }
  std::istringstream in(out.str());
  int next[4] = {};
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.size(), 7u) << line;
    const int t = line[1] - '0';
    ASSERT_EQ(line.substr(3), fmt::format("{:04}", next[t])) << line;
    ++next[t];
  }
  for (int n : next) EXPECT_EQ(n, 2000);
}

TEST(LineWriter, AStalledStreamHoldsNoCallerUntilItsLimitAndLosesNothing) {
  GatedBuf buf;
  std::ostream out(&buf);
  auto w = std::make_unique<LineWriter>(out, 64);
  // The first line is taken by the thread, which then waits on the stream; the
  // next ones fill the buffer up to its limit without waiting.
  w->write("first line\n");
  EXPECT_TRUE(buf.waitForWriter(10s));
  for (int i = 0; i < 6; ++i) w->write(fmt::format("line {}\n", i));  // 7 bytes each
  // Past the limit the caller waits, until the stream takes lines again.
  auto blocked = std::async(std::launch::async, [&] {
    for (int i = 6; i < 12; ++i) w->write(fmt::format("line {:02}\n", i));
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  buf.open();
  blocked.get();
  w.reset();  // writes what is left
  std::string want = "first line\n";
  for (int i = 0; i < 6; ++i) want += fmt::format("line {}\n", i);
  for (int i = 6; i < 12; ++i) want += fmt::format("line {:02}\n", i);
  EXPECT_EQ(buf.text(), want);
}

}  // namespace
}  // namespace livanto

#include "base/line_writer.h"

namespace livanto {

LineWriter::LineWriter(std::ostream& out, std::size_t maxPending)
    : out_(out), maxPending_(maxPending), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void LineWriter::write(std::string_view line) {
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return pending_.size() < maxPending_ || stop_; });
  const std::size_t before = pending_.size();
  pending_.append(line);
  appended_ += line.size();
  // The thread sleeps while nothing is pending, and gathers a moment's lines once
  // something is: it is woken for the first line and for a full buffer, not for
  // every line.
  if (before == 0 || (before < kGatherBytes && pending_.size() >= kGatherBytes)) work_.notify_one();
}

void LineWriter::flush() {
  std::unique_lock lk(mu_);
  const std::size_t target = appended_;
  ++flushing_;
  work_.notify_one();
  room_.wait(lk, [&] { return written_ >= target; });
  --flushing_;
}

void LineWriter::run() {
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return !pending_.empty() || stop_; });
    if (pending_.empty()) return;  // stopping, and everything is out
    work_.wait_for(lk, kGather, [&] { return stop_ || flushing_ > 0 || pending_.size() >= kGatherBytes; });
    batch.swap(pending_);
    lk.unlock();
    out_ << batch << std::flush;
    lk.lock();
    written_ += batch.size();
    batch.clear();
    room_.notify_all();
  }
}

}  // namespace livanto

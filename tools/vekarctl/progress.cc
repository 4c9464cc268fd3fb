#include "progress.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <vekar_base/write_all.h>

namespace vekarctl {
namespace {

using vekar::write_all;

constexpr std::chrono::milliseconds kRedraw{100};
constexpr char kSpinner[] = "|/-\\";
constexpr char kClearLine[] = "\r\033[K";

}  // namespace

Progress::Progress(std::string what, std::chrono::milliseconds notice_after)
    : what_(std::move(what)), notice_after_(notice_after) {
  if (isatty(STDERR_FILENO) != 1) {
    if (notice_after_.count() > 0) thread_ = std::thread([this] { notice(); });
    return;
  }
  // stderr becomes a pipe that this object passes on to the terminal.
  int fds[2];
  fflush(stderr);
  if (pipe2(fds, O_CLOEXEC) == 0) {
    vekar::unique_fd read_end(fds[0]), write_end(fds[1]);
    terminal_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (terminal_.ok() && dup2(write_end.get(), STDERR_FILENO) == STDERR_FILENO) {
      pipe_ = std::move(read_end);
    } else {
      terminal_.reset();
    }
  }
  if (!terminal_.ok()) terminal_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  // At once, unless the wait is usually short: a quick operation shows it
  // too, however briefly.
  if (notice_after_.count() == 0) draw(0, 0.0);
  thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  stop_cv_.notify_one();
  thread_.join();
  if (!terminal_.ok()) return;
  write_all(terminal_.get(), kClearLine);
  if (pipe_.ok()) {
    fflush(stderr);
    dup2(terminal_.get(), STDERR_FILENO);  // the pipe's last writer goes: what is left can be read to its end
    pass_through();
    if (!partial_.empty()) write_all(terminal_.get(), partial_);
  }
}

void Progress::draw(int frame, double seconds) {
  char elapsed[32];
  snprintf(elapsed, sizeof(elapsed), " %.1fs", seconds);
  write_all(terminal_.get(), kClearLine + std::string(1, kSpinner[frame % 4]) + " " + what_ + elapsed);
}

// Passes the complete lines written to stderr so far on to the terminal,
// each on a line of its own (the spinner cleared first).
void Progress::pass_through() {
  char buf[4096];
  for (;;) {
    pollfd p = {pipe_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
    const ssize_t n = read(pipe_.get(), buf, sizeof(buf));
    if (n <= 0) return;
    partial_.append(buf, static_cast<size_t>(n));
    const size_t end = partial_.rfind('\n');
    if (end == std::string::npos) continue;
    write_all(terminal_.get(), kClearLine + partial_.substr(0, end + 1));
    partial_.erase(0, end + 1);
  }
}

void Progress::run() {
  const auto start = std::chrono::steady_clock::now();
  int frame = 1;
  for (;;) {
    if (pipe_.ok()) {
      pollfd p = {pipe_.get(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(kRedraw.count()));
      pass_through();
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (pipe_.ok() ? stop_ : stop_cv_.wait_for(guard, kRedraw, [this] { return stop_; })) return;
    guard.unlock();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= notice_after_) draw(frame++, std::chrono::duration<double>(elapsed).count());
  }
}

// Off a terminal: one line once the wait has lasted `notice_after_`.
void Progress::notice() {
  std::unique_lock<std::mutex> guard(lock_);
  if (stop_cv_.wait_for(guard, notice_after_, [this] { return stop_; })) return;
  fprintf(stderr, "vekarctl: %s ...\n", what_.c_str());
}

}  // namespace vekarctl

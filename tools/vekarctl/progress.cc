#include "progress.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>

namespace vekarctl {
namespace {

constexpr std::chrono::milliseconds kRedraw{100};
constexpr char kSpinner[] = "|/-\\";

}  // namespace

Progress::Progress(std::string what) : what_(std::move(what)) {
  if (isatty(STDERR_FILENO) != 1) return;
  draw(0, 0.0);  // at once: a quick operation shows it too, however briefly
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
  fputs("\r\033[K", stderr);
  fflush(stderr);
}

void Progress::draw(int frame, double seconds) {
  fprintf(stderr, "\r\033[K%c %s %.1fs", kSpinner[frame % 4], what_.c_str(), seconds);
  fflush(stderr);
}

void Progress::run() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(lock_);
  for (int frame = 1; !stop_cv_.wait_for(guard, kRedraw, [this] { return stop_; }); ++frame) {
    draw(frame, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace vekarctl

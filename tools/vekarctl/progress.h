// Progress of a long operation (an activation, an update's store, a reset, a
// wait for the link or an event): on a terminal, a spinner with the elapsed
// time on stderr, redrawn in place and cleared when the operation ends; when
// stderr is not a terminal, nothing at all.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vekarctl {

class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void draw(int frame, double seconds);
  void run();

  std::string what_;
  std::mutex lock_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vekarctl

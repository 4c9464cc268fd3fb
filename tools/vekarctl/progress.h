// Progress of a long operation (an activation, an update's store, a reset, a
// wait for the link, an event or a channel's registration): on a terminal, a
// spinner with the elapsed time on stderr, redrawn in place and cleared when
// the operation ends. While it is drawn, whatever else is written to stderr
// (the library's log with -v, the tool's own messages) reaches the terminal
// through it: the spinner's line is cleared first and drawn again after.
//
// When stderr is not a terminal nothing is drawn; a wait that is usually
// short (a `notice_after` is given) then says once, when it has lasted that
// long, what it waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <vekar_base/unique_fd.h>

namespace vekarctl {

class Progress {
 public:
  explicit Progress(std::string what, std::chrono::milliseconds notice_after = std::chrono::milliseconds(0));
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void draw(int frame, double seconds);
  void pass_through();
  void run();
  void notice();

  std::string what_;
  std::chrono::milliseconds notice_after_;
  vekar::unique_fd terminal_;  // the terminal stderr was, while stderr is the pipe below
  vekar::unique_fd pipe_;      // what is written to stderr meanwhile
  std::string partial_;        // a line of it not yet complete
  std::mutex lock_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vekarctl

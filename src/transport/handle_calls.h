// The calls inside each handle the library made, so that a handle is never
// freed under one of them. Registration enters a new handle in a fixed table
// (by address: nothing here reads a handle's memory); every exported call on
// a handle holds a handle_call for its whole length; unregistration closes
// the handle first, which is refused while a call is inside it, so the
// memory outlives every call. A call that arrives while the handle is being
// closed is refused (the caller gets -EINVAL) without reading the handle.
//
// A handle the table does not hold (one the caller made up, or one made while
// the table was full) is not tracked: its calls and its unregistration go on
// as if there were no table.
#pragma once

namespace vekar {

struct handle_slot;

// Enters a new handle; false (after a message) when the table is full and the
// handle goes untracked.
bool track_handle(const void* handle);

// What begin_close found.
enum class close_start {
  closing,    // no call inside; new calls are refused until end or cancel
  busy,       // another thread's call is inside the handle
  untracked,  // the table does not hold it
};
// Starts closing a handle. A call that is only passing through (entering or
// leaving) is waited for, briefly; one that stays inside makes it busy.
close_start begin_close(const void* handle);
// The close failed (the driver refused the release): calls are let in again.
void cancel_close(const void* handle);
// The close succeeded: the handle leaves the table and may be freed.
void end_close(const void* handle);
// The handle leaves the table without being freed (it stays readable for
// good): its calls are no longer tracked.
void untrack_handle(const void* handle);

// One call inside a handle, for the object's life.
class handle_call {
 public:
  explicit handle_call(const void* handle);
  ~handle_call();
  handle_call(const handle_call&) = delete;
  handle_call& operator=(const handle_call&) = delete;

  // The handle is being closed: the call must not read it.
  bool refused() const { return refused_; }

 private:
  handle_slot* slot_ = nullptr;
  bool refused_ = false;
};

// Logs under `routine` that a call was refused; true.
bool report_refused_call(const char* routine);
// Whether `call` was refused, after its message under `routine`.
inline bool refused_call(const handle_call& call, const char* routine) {
  return call.refused() && report_refused_call(routine);
}

}  // namespace vekar

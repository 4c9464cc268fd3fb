// Fault injection: failing commands, busy registrations, overridden event
// statuses.
#include "testbed/faults.h"

#include <string.h>

#include <utility>

#include "interface/testbed_interface.h"

namespace emu {

int take_failure(State& s, uint32_t code) {
  auto& failures = s.testbed->failures;
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->code != code) continue;
    if (it->skip > 0) {
      --it->skip;
      return 0;
    }
    int err = it->err;
    if (it->count > 0 && --it->count == 0) failures.erase(it);
    if (const DriverHooks& hooks = driver_hooks(s); hooks.timeline != nullptr) {
      TimelineEvent event;
      event.kind = TimelineEvent::Kind::Fault;
      event.start_ns = event.end_ns = monotonic_ns();
      if (const CommandRecord* rec = command_being_served(); rec != nullptr) {
        event.pid = rec->pid;
        event.tid = rec->tid;
        event.channel = rec->ch_name;
      }
      event.code = code;
      event.err = err;
      hooks.timeline(s, std::move(event));
    }
    return err;
  }
  return 0;
}

bool take_busy_registration(State& s, const std::string& name) {
  auto it = s.testbed->busy_registrations.find(name);
  if (it == s.testbed->busy_registrations.end()) return false;
  if (--it->second <= 0) s.testbed->busy_registrations.erase(it);
  return true;
}

bool take_event_status_override(State& s, uint32_t code, uint32_t* status) {
  auto& overrides = s.testbed->event_status_overrides;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it->first != code) continue;
    *status = it->second;
    overrides.erase(it);
    return true;
  }
  return false;
}

void apply_reply_override(State& s, const std::string& channel, std::optional<SpMessage>* reply) {
  auto it = s.testbed->reply_overrides.find(channel);
  if (it == s.testbed->reply_overrides.end() || it->second.empty()) return;
  ReplyRule& rule = it->second.front();
  const ReplyOverride change = rule.change;
  if (--rule.remaining <= 0) it->second.erase(it->second.begin());
  if (change.no_reply) {
    reply->reset();
    return;
  }
  if (!reply->has_value()) return;
  std::vector<uint8_t>& bytes = (*reply)->payload;
  if (change.word0) {
    if (bytes.size() < 4) bytes.resize(4);
    memcpy(bytes.data(), &*change.word0, 4);
  }
  if (change.size) bytes.resize(*change.size);
}

// ---- Control API ----

void fail_next(uint32_t code, int count, int err) {
  State& s = state();
  StateGuard lock(s.mu);
  s.testbed->failures.push_back({code, count, err});
}

void fail_after(uint32_t code, int skip, int err) {
  State& s = state();
  StateGuard lock(s.mu);
  s.testbed->failures.push_back({code, 1, err, skip});
}

void clear_failures() {
  State& s = state();
  StateGuard lock(s.mu);
  s.testbed->failures.clear();
}

void busy_next_registrations(const std::string& name, int count) {
  State& s = state();
  StateGuard lock(s.mu);
  if (count <= 0) {
    s.testbed->busy_registrations.erase(name);
  } else {
    s.testbed->busy_registrations[name] = count;
  }
}

void override_next_event_status(uint32_t code, uint32_t status) {
  State& s = state();
  StateGuard lock(s.mu);
  s.testbed->event_status_overrides.emplace_back(code, status);
}

void override_next_replies(const std::string& channel, int count, const ReplyOverride& change) {
  State& s = state();
  StateGuard lock(s.mu);
  if (count > 0) s.testbed->reply_overrides[channel].push_back({count, change});
}

void clear_reply_overrides() {
  State& s = state();
  StateGuard lock(s.mu);
  s.testbed->reply_overrides.clear();
  clear_next_reply_delays(s);
}

void answer_link_state_as_result(bool on) {
  State& s = state();
  StateGuard lock(s.mu);
  answer_link_up_as_result(s, on);
}

}  // namespace emu

// What the test bed attaches to the drivers and the SP: the command log, the
// faults it injects and its changes of the SP apps' replies. The drivers and
// the SP call the hooks that are set and know nothing of who set them;
// without hooks (none installed) they serve every command plainly. Each hook
// runs with the state lock held.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emu/model.h"

namespace emu {

struct State;

struct DriverHooks {
  // Before a command's handler runs: a positive errno to fail it with
  // (consuming one injected failure), or 0.
  int (*injected_failure)(State& s, uint32_t code) = nullptr;
  // Whether the next registration of this name answers EBUSY (consuming one).
  bool (*busy_registration)(State& s, const std::string& name) = nullptr;
  // A status the next utility-device command with this code answers instead
  // of acting (consuming it).
  bool (*event_status)(State& s, uint32_t code, uint32_t* status) = nullptr;
  // Every command served, as the driver received and answered it, in the
  // order they were served. The hook may take the record and leave the
  // serving thread another one (whose memory its next record reuses), or
  // none.
  void (*command_served)(State& s, std::unique_ptr<CommandRecord>& record) = nullptr;
  // Called without the state lock, in the serving thread, as each SP app's
  // work that runs without it (run_unlocked) begins. Copied under the lock
  // before it is called.
  std::function<void()> unlocked_work_begins;
  // A restart, link change, boot, injected fault or unlocked work, as it
  // happens (unlocked work once it ended and the lock is held again).
  void (*timeline)(State& s, TimelineEvent event) = nullptr;
};

// What the test bed may do to an SP app's reply before it is posted (its
// reply overrides): change it, or take it away.
using ReplyFilter = void (*)(State& s, const std::string& channel, std::optional<SpMessage>* reply);

}  // namespace emu

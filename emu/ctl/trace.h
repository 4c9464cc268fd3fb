// The command log and the timeline as a trace in the Chrome trace-event JSON
// format (what Perfetto's UI and chrome://tracing open): a track per process
// and thread of the callers, each driver command a complete event ("X") as
// long as the driver held it, the SP's restarts, boots and link changes as
// instant events on the SP's own track, injected faults as instants on the
// thread they hit, and the SP apps' work without the state lock on a track
// of its own.
#pragma once

#include <string>
#include <vector>

#include "emu/control.h"

namespace emu::ctl {

// The trace's pid for the emulated SP's tracks (no caller has it).
inline constexpr int kSpTracePid = 0;
inline constexpr int kSpEventsTid = 1;        // restarts, boots, link changes
inline constexpr int kUnlockedWorkTid = 2;    // SP apps' work without the state lock

std::string trace_json(const std::vector<CommandRecord>& log, const std::vector<TimelineEvent>& events);

}  // namespace emu::ctl

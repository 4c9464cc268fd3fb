// The ctl command table: every command with its argument forms, the parser
// that turns its words into an action on the control API, and its help line.
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "emu/control.h"
#include "emu/ctl.h"
#include "ctl/names.h"
#include "ctl/trace.h"
#include "ctl/wire.h"
#include "kernel/uapi.h"

namespace emu::ctl {
namespace {

using Args = std::span<const std::string>;  // the words after the command's name
using Action = std::function<int(Result&)>;
// The action for a command's words; nothing when they match none of its forms.
using Parser = std::optional<Action> (*)(Args args);

// The forms feed the usage and help text and take no part in matching, which is left to parse, so
// a new form needs a change in both. The loops over forms stop at the first nullptr or at the end
// of the array: an entry may fill all five places, as "reply" does, and then has no nullptr.
struct CommandEntry {
  const char* name;
  std::array<const char*, 5> forms;  // argument forms ("" for none); nullptr after the last
  Parser parse;
  const char* help;
};

// Added to the configured boot delay, so a long boot time does not use up the margin. The failure
// text in parse_restart spells out the 10 s by hand.
constexpr std::chrono::seconds kBootWait{10};
constexpr uint64_t kMaxLogShown = kCommandLogCapacity;
constexpr size_t kMaxChannelName = 31;
constexpr uint64_t kMaxReplySize = 4096;
constexpr uint64_t kMaxReplyDelayMs = 600000;

// Returns kFailed so that an action can end with `return failed(...)`. The reason is appended, and
// output already in r.out stays.
int failed(Result& r, const std::string& why) {
  r.err += why + "\n";
  return kFailed;
}

// Declared apart from its definition to carry the format attribute, with which the compiler checks
// the arguments from the second on against the format string.
std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The first vsnprintf uses up `ap`, so the second pass over the same arguments needs its own
  // copy, taken before that.
  va_list again;
  va_copy(again, ap);
  // With no buffer, vsnprintf just returns the length the text needs, without the final NUL. A
  // negative result, an encoding error, ends as an empty string here.
  const int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed counts the NUL, which lands on the string's own terminator at out[size()];
  // with out.size() alone the last character would be cut.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

// Takes 1 to 31 bytes. A std::string can hold a NUL inside, where code that reads the name as a C
// string would stop early, so such a word is refused.
std::optional<std::string> channel_arg(const std::string& word) {
  if (word.empty() || word.size() > kMaxChannelName || word.find('\0') != std::string::npos) return std::nullopt;
  return word;
}

// A count of 1 or more; "always" (-1) where `forever` is allowed.
std::optional<int> count_arg(const std::string& word, bool forever) {
  // -1 cannot collide with a parsed count, since those start at 1. Without `forever` the word
  // "always" goes on to parse_number like any other.
  if (forever && word == "always") return -1;
  auto n = parse_number(word, INT_MAX);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<int>(*n);
}

// A 32-bit word: unsigned, or negative (the SP's error codes).
std::optional<uint32_t> word_arg(const std::string& word) {
  // Gives the two's complement bit pattern: "-3" becomes 0xFFFFFFFD. The limit of 2^31 on the
  // digits makes "-2147483648" (0x80000000) the lowest value taken.
  if (!word.empty() && word[0] == '-') {
    auto n = parse_number(word.substr(1), uint64_t{1} << 31);
    if (!n) return std::nullopt;
    // Negated as a 64-bit value, because 2^31 does not fit a positive int32_t; the cast then keeps
    // the low 32 bits.
    return static_cast<uint32_t>(-static_cast<int64_t>(*n));
  }
  auto n = parse_number(word, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// ---- Status ----

std::optional<Action> parse_status(Args args) {
  if (!args.empty()) return std::nullopt;
  // The values are read when the action runs, not when the words are parsed, so parsing alone
  // touches no emulator state.
  return [](Result& r) {
    r.out += printf_string("link: %s\n", link_up() ? "up" : "down");
    r.out += printf_string("boot count: %" PRIu64 "\n", boot_count());
    r.out += printf_string("IAR state: %u\n", sp_iar_state());
    r.out += printf_string("SSR: %s\n", ssr_enabled() ? "enabled" : "not enabled");
    r.out += printf_string("blocked waiters: %d\n", blocked_waiters());
    r.out += printf_string("descriptor entries: %zu\n", descriptor_entries());
    return kOk;
  };
}

// ---- Link and restart ----

std::optional<Action> parse_restart(Args args) {
  bool wait = true;
  if (args.size() == 1 && args[0] == "--no-wait") {
    wait = false;
  } else if (!args.empty()) {
    return std::nullopt;
  }
  return [wait](Result& r) {
    restart_sp();
    // The limit follows the boot time in force: 20 ms gives 10.02 s, the maximum of 600000 ms
    // gives 610 s. The restart has already been requested by then, so running out of time reports
    // a failure but does not undo it.
    if (wait && !wait_booted(boot_delay() + kBootWait)) {
      return failed(r, "the SP did not come up again within 10 s of its boot time");
    }
    return kOk;
  };
}

// At most 10 minutes: a real SP's restart takes seconds.
constexpr uint64_t kMaxBootTimeMs = 600000;

// Without a word the action prints the current delay, with one it sets it. Zero is not singled out
// here, unlike in count_arg.
std::optional<Action> parse_boot_time(Args args) {
  if (args.empty()) {
    return [](Result& r) {
      r.out += printf_string("%lld ms\n", static_cast<long long>(boot_delay().count()));
      return kOk;
    };
  }
  if (args.size() != 1) return std::nullopt;
  auto ms = parse_number(args[0], kMaxBootTimeMs);
  if (!ms) return std::nullopt;
  // The value is copied out of the optional into the action. Args is just a view of the caller's
  // words, so actions capture what they need by value instead of keeping the span.
  return [ms = *ms](Result&) {
    set_boot_delay(std::chrono::milliseconds(ms));
    return kOk;
  };
}

std::optional<Action> parse_link(Args args) {
  if (args.size() != 1 || (args[0] != "up" && args[0] != "down")) return std::nullopt;
  const bool up = args[0] == "up";
  return [up](Result&) {
    set_link_up(up);
    return kOk;
  };
}

// ---- Faults ----

std::optional<Action> parse_fail(Args args) {
  // One word is enough to tell this form from the other, which needs exactly three.
  if (args.size() == 1 && args[0] == "clear") {
    return [](Result&) {
      clear_failures();
      return kOk;
    };
  }
  if (args.size() != 3) return std::nullopt;
  auto code = parse_code(args[0]);
  auto count = count_arg(args[1], true);
  auto err = parse_errno(args[2]);
  // A single bad word rejects the whole command, so no failure is armed from a partly valid line.
  // A count of -1, from "always", passes this test because the optional holds a value.
  if (!code || !count || !err) return std::nullopt;
  return [code = *code, count = *count, err = *err](Result&) {
    fail_next(code, count, err);
    return kOk;
  };
}

std::optional<Action> parse_reply(Args args) {
  if (args.size() == 1 && args[0] == "clear") {
    return [](Result&) {
      clear_reply_overrides();
      return kOk;
    };
  }
  // The shortest of the remaining forms has three words, such as "CHANNEL COUNT none". A channel
  // that is itself called "clear" therefore stays usable in them.
  if (args.size() < 3) return std::nullopt;
  auto channel = channel_arg(args[0]);
  auto count = count_arg(args[1], false);
  if (!channel || !count) return std::nullopt;
  // Handled ahead of the code and size pairs, because a delay goes through a control call of its
  // own and cannot be combined with them. A delay of 0 ms is a usage error.
  if (args.size() == 4 && args[2] == "delay") {
    auto ms = parse_number(args[3], kMaxReplyDelayMs);
    if (!ms || *ms == 0) return std::nullopt;
    return [channel = *channel, count = *count, delay = std::chrono::milliseconds(*ms)](Result&) {
      delay_next_replies(channel, count, delay);
      return kOk;
    };
  }
  // Starts with no change asked for; the branches below fill in just the fields the words name.
  ReplyOverride change;
  if (args.size() == 3 && args[2] == "none") {
    change.no_reply = true;
  } else {
    // code WORD and size BYTES, each at most once, in either order.
    for (size_t i = 2; i < args.size(); i += 2) {
      // A keyword without its value: for "CHANNEL 1 code" i is 2 and args.size() is 3, so there is
      // no word at index 3 to read.
      if (i + 1 >= args.size()) return std::nullopt;
      // Testing that word0 is still unset is what refuses a second "code": the repeated keyword
      // matches neither branch and ends in the final else. A WORD of 0 counts as set, since the
      // optional then holds a value.
      if (args[i] == "code" && !change.word0) {
        change.word0 = word_arg(args[i + 1]);
        if (!change.word0) return std::nullopt;
      } else if (args[i] == "size" && !change.size) {
        auto size = parse_number(args[i + 1], kMaxReplySize);
        if (!size) return std::nullopt;
        change.size = static_cast<size_t>(*size);
      } else {
        return std::nullopt;
      }
    }
  }
  return [channel = *channel, count = *count, change](Result&) {
    override_next_replies(channel, count, change);
    return kOk;
  };
}

// ---- SP apps and events ----

bool is_loaded(const std::string& channel) {
  for (const LoadedApp& app : loaded_apps()) {
    if (app.name == channel) return true;
  }
  return false;
}

std::optional<Action> parse_app(Args args) {
  if (args.size() != 2 || (args[0] != "remove" && args[0] != "restore")) return std::nullopt;
  auto channel = channel_arg(args[1]);
  if (!channel) return std::nullopt;
  if (args[0] == "remove") {
    // Whether an app serves the channel is found out when the action runs, so an unknown channel
    // is a failure with a reason and not a usage error.
    return [channel = *channel](Result& r) {
      if (!remove_sp_app(channel)) return failed(r, "no SP app serves " + channel);
      return kOk;
    };
  }
  // A built-in app comes back as the firmware has it; an app loaded in this
  // boot as the echo app that serves every loaded app.
  return [channel = *channel](Result& r) {
    // The order matters: a built-in app gets its own behaviour back, and the echo app is attached
    // only when that fails and the name is among the loaded apps. Without the is_loaded test a
    // mistyped channel would gain an echo app.
    if (restore_builtin_app(channel)) return kOk;
    if (!is_loaded(channel)) return failed(r, channel + " is neither a built-in app nor loaded in this boot");
    attach_echo_app(channel);
    return kOk;
  };
}

std::optional<Action> parse_event(Args args) {
  if (args.size() != 2 || (args[0] != "signal" && args[0] != "clear")) return std::nullopt;
  auto id = parse_number(args[1], UINT32_MAX);
  if (!id) return std::nullopt;
  // Reduced to a bool before the action is built, as the words behind args may be gone when it
  // runs.
  const bool signal = args[0] == "signal";
  return [signal, id = static_cast<uint32_t>(*id)](Result&) {
    if (signal) {
      signal_event(id);
    } else {
      clear_event(id);
    }
    return kOk;
  };
}

// ---- The SP side's client of an AP server ----

constexpr uint64_t kMaxRequestBytes = 4096;
// The help text of "request" repeats this value by hand.
constexpr uint64_t kDefaultRequestTimeoutMs = 5000;

// HEX: two digits per byte, 1 to 4096 bytes.
std::optional<std::vector<uint8_t>> hex_arg(const std::string& word) {
  // An odd number of digits is refused rather than padded, and the limit applies to bytes, so up
  // to 8192 digits pass.
  if (word.empty() || word.size() % 2 != 0 || word.size() / 2 > kMaxRequestBytes) return std::nullopt;
  std::vector<uint8_t> bytes;
  // Each step turns two digits into one byte, the high one first: "4f" gives 4 * 16 + 15 = 79.
  for (size_t i = 0; i < word.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = word[j];
      const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// Takes the positive error number, so callers negate the result they got. An error without a known
// name is shown as its number.
std::string errno_text(int err) {
  const char* name = errno_name(err);
  return name != nullptr ? name : std::to_string(err);
}

// A request of the SP side to the AP server of CHANNEL (a daemon's server
// channel), and the server's response in hex.
std::optional<Action> parse_request(Args args) {
  if (args.size() != 2 && args.size() != 3) return std::nullopt;
  auto channel = channel_arg(args[0]);
  auto request = hex_arg(args[1]);
  uint64_t timeout_ms = kDefaultRequestTimeoutMs;
  if (args.size() == 3) {
    auto n = parse_number(args[2], UINT32_MAX);
    if (!n || *n == 0) return std::nullopt;
    timeout_ms = *n;
  }
  if (!channel || !request) return std::nullopt;
  return [channel = *channel, request = *request, timeout_ms](Result& r) {
    // Asked before sending, so that a channel nobody serves gets a message of its own instead of
    // an error name from the send.
    if (!is_registered(channel)) return failed(r, "no AP side is registered on " + channel);
    if (int rc = sp_client_send(channel, request); rc != 0) {
      return failed(r, "the request to " + channel + " was refused: " + errno_text(-rc));
    }
    SpMessage response;
    // Blocks the caller of the action until a response comes or timeout_ms has passed. A negative
    // result is a negated errno; an empty payload is a success and prints an empty line.
    const int n = sp_client_receive(channel, &response, std::chrono::milliseconds(timeout_ms));
    if (n < 0) return failed(r, "no response on " + channel + ": " + errno_text(-n));
    for (uint8_t b : response.payload) r.out += printf_string("%02x", b);
    r.out += "\n";
    return kOk;
  };
}

// ---- Command log and loaded apps ----

std::string result_text(int result) {
  // Results of 0 or more are shown as plain numbers, negative ones with the error's name when
  // there is one: -5 reads "-5 EIO".
  if (result >= 0) return std::to_string(result);
  const char* name = errno_name(-result);
  return std::to_string(result) + (name != nullptr ? std::string(" ") + name : std::string());
}

// What a record shows besides its device, code and channel.
std::string sizes_text(const CommandRecord& rec) {
  // The same field has two meanings: for the send commands buffer_size is the number of bytes
  // sent, for get message it is the room offered for the reply.
  if (rec.code == uapi::kSendMessage || rec.code == uapi::kSendModified) {
    std::string text = printf_string("timeout %u ms, %u bytes", rec.timeout_ms, rec.buffer_size);
    for (int i = 0; i < 4; ++i) {
      // A negative descriptor marks an unused slot. A used one reads like ", dma 7@16": descriptor
      // 7 at offset 16.
      if (rec.dma_fds[i] >= 0) text += printf_string(", dma %d@%u", rec.dma_fds[i], rec.dma_offsets[i]);
    }
    return text;
  }
  if (rec.code == uapi::kGetMessage) {
    return printf_string("timeout %u ms, room %u bytes", rec.timeout_ms, rec.buffer_size);
  }
  if (!rec.has_record) return "no record";
  return printf_string("record %zu bytes", rec.payload.size());
}

std::string log_line(size_t index, const CommandRecord& rec) {
  // code_name gives nullptr for a code it does not know, which must not reach %s; the name column
  // then stays blank and the hexadecimal code still identifies the command.
  const char* name = code_name(rec.code);
  return printf_string("%5zu %-7s 0x%08X %-19s %-15s %s -> ", index, device_name(rec.device), rec.code,
                       name != nullptr ? name : "", rec.ch_name.c_str(), sizes_text(rec).c_str()) +
         result_text(rec.result) + "\n";
}

std::optional<Action> parse_log(Args args) {
  if (args.size() == 1 && args[0] == "clear") {
    return [](Result&) {
      clear_command_log();
      return kOk;
    };
  }
  uint64_t shown = kMaxLogShown;
  if (args.size() == 1) {
    // A COUNT above the log's capacity is a usage error, not cut down to it.
    auto n = parse_number(args[0], kMaxLogShown);
    if (!n || *n == 0) return std::nullopt;
    shown = *n;
  } else if (!args.empty()) {
    return std::nullopt;
  }
  return [shown](Result& r) {
    uint64_t dropped = 0;
    const std::vector<CommandRecord> log = command_log(&dropped);
    // Compared before subtracting, because the difference is unsigned and would wrap when fewer
    // records exist than were asked for.
    const size_t first = log.size() > shown ? log.size() - shown : 0;
    if (dropped + first > 0) {
      r.out += printf_string("(%llu earlier records not shown)\n", static_cast<unsigned long long>(dropped + first));
    }
    // Records keep their number whatever COUNT is, as the dropped ones are counted too. With 1000
    // dropped, 500 in the log and 20 shown, first is 480, the note says 1480 and the first line is
    // number 1481.
    for (size_t i = first; i < log.size(); ++i) r.out += log_line(dropped + i + 1, log[i]);
    return kOk;
  };
}

// trace FILE: the client writes the trace this answers into FILE.
std::optional<Action> parse_trace(Args args) {
  // FILE is checked for being present and otherwise ignored: the action puts the trace itself into
  // r.out.
  if (args.size() != 1 || args[0].empty()) return std::nullopt;
  return [](Result& r) {
    r.out = trace_json(command_log(), timeline_events());
    // call() treats an answer above kMaxCtlOutput as a protocol error, so the limit is tested
    // here, where the user can still be told what to do.
    if (r.out.size() > kMaxCtlOutput) {
      r.out.clear();
      r.err = "the trace is larger than a ctl answer takes: log clear, then trace a shorter run\n";
      return kFailed;
    }
    return kOk;
  };
}

std::optional<Action> parse_apps(Args args) {
  if (!args.empty()) return std::nullopt;
  return [](Result& r) {
    const std::vector<LoadedApp> apps = loaded_apps();
    if (apps.empty()) {
      r.out += "no app loaded in this boot\n";
      return kOk;
    }
    // The column widths repeat those of the row format below and have to change with them; "0x"
    // and eight digits fill the ten characters of ID.
    r.out += printf_string("%-15s %-10s %10s %10s  %s\n", "NAME", "ID", "IMAGE", "BUFFER", "CMAC");
    for (const LoadedApp& app : apps) {
      std::string cmac;
      for (uint8_t b : app.cmac) cmac += printf_string("%02x", b);
      r.out += printf_string("%-15s 0x%08X %10u %10u  %s\n", app.name.c_str(), app.id, app.image_size,
                             app.app_buf_size, cmac.c_str());
    }
    return kOk;
  };
}

// help() lists the commands in this order. Limits and defaults in the texts (600000, 20000, 5000)
// are written by hand and do not follow the constants the parsers use.
const CommandEntry kCommands[] = {
    {"status", {""}, parse_status, "link state, boot count, IAR state, SSR setting, blocked waiters, descriptor entries"},
    {"restart", {"[--no-wait]"}, parse_restart, "restart the SP and wait until it is up again"},
    {"boot-time", {"[MS]"}, parse_boot_time,
     "show or set how long the SP's boot takes after a restart (default 20 ms,\n"
     "at most 600000)"},
    {"link", {"up|down"}, parse_link, "set the link state (no restart, no boot)"},
    {"fail", {"CODE COUNT|always ERRNO", "clear"}, parse_fail,
     "the next COUNT commands with CODE fail with ERRNO; clear: none any more"},
    {"reply",
     {"CHANNEL COUNT code WORD [size BYTES]", "CHANNEL COUNT size BYTES", "CHANNEL COUNT none",
      "CHANNEL COUNT delay MS", "clear"},
     parse_reply,
     "the next COUNT replies of CHANNEL's app carry WORD as word 0, are cut or\n"
     "zero-extended to BYTES, are not sent, or are sent MS ms late as a slow\n"
     "SP's (arriving later on the channel, in order); clear: no more changes"},
    {"app", {"remove CHANNEL", "restore CHANNEL"}, parse_app,
     "remove the SP app of CHANNEL, or attach its built-in or loaded app again"},
    {"event", {"signal ID", "clear ID"}, parse_event, "signal or clear an SP event"},
    {"log", {"[COUNT]", "clear"}, parse_log,
     "show the command log (the last COUNT records, at most 20000), or clear it"},
    {"trace", {"FILE"}, parse_trace,
     "write the command log and the SP's restarts, boots, link changes, faults and\n"
     "unlocked work to FILE as a Chrome trace (JSON: open it in ui.perfetto.dev\n"
     "or chrome://tracing)"},
    {"apps", {""}, parse_apps, "list the apps loaded in this boot: identifier, sizes, CMAC"},
    {"request", {"CHANNEL HEX [TIMEOUT_MS]"}, parse_request,
     "send HEX as the SP side's request to the AP server of CHANNEL (a daemon's\n"
     "server channel) and print its response (waiting up to 5000 ms)"},
};

// The name must match exactly, with no abbreviations. The result points into the static table, so
// nobody has to free it.
const CommandEntry* find(const std::string& name) {
  for (const CommandEntry& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::string usage_of(const CommandEntry& c) {
  std::string out;
  for (const char* form : c.forms) {
    if (form == nullptr) break;
    // The seven spaces are as wide as "usage: ", which lines up the second and later forms under
    // the first.
    out += out.empty() ? "usage: " : "       ";
    out += std::string("vekar-emu ctl ") + c.name + (*form != '\0' ? " " : "") + form + "\n";
  }
  return out;
}

// Text broken into lines of at most 78 characters at its spaces.
std::string wrapped(const std::string& text) {
  std::string out, line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // The 1 stands for the joining space: a line of 70 characters still takes a word of 7 (78 in
    // all), while one of 8 starts a new line. A word longer than 78 is not split, and the test for
    // an empty line keeps a blank line from appearing before it.
    if (!line.empty() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    pos = end + 1;
  }
  return out + line + "\n";
}

// The entry and action for a command's words, or a usage error in `r`.
std::optional<Action> parse(const std::vector<std::string>& args, Result& r) {
  // No words at all gets the full help as a usage error; the same text follows the message for an
  // unknown command, while a known command with wrong words gets just its own forms.
  if (args.empty()) {
    r.status = kUsage;
    r.err = help();
    return std::nullopt;
  }
  const CommandEntry* c = find(args[0]);
  if (c == nullptr) {
    r.status = kUsage;
    r.err = "vekar-emu ctl: unknown command '" + args[0] + "'\n\n" + help();
    return std::nullopt;
  }
  // Drops the command's name. For a command without further words this is an empty span, which the
  // parsers test with args.empty().
  std::optional<Action> action = c->parse(Args(args).subspan(1));
  if (!action) {
    r.status = kUsage;
    r.err = usage_of(*c);
  }
  return action;
}

}  // namespace

// Parses the words and drops the resulting action, so a command can be tested for usage errors
// without any effect on the emulator.
Result check(const std::vector<std::string>& args) {
  Result r;
  parse(args, r);
  return r;
}

Result execute(const std::vector<std::string>& args) {
  Result r;
  // The action fills in the output and error text of the same r whose status its return value then
  // sets. After a usage error there is no action, and the status set by parse stands.
  if (std::optional<Action> action = parse(args, r)) r.status = (*action)(r);
  return r;
}

std::string help() {
  std::string out = "usage: vekar-emu ctl [--state DIR] COMMAND [ARG...]\n\ncommands:\n";
  for (const CommandEntry& c : kCommands) {
    for (const char* form : c.forms) {
      if (form == nullptr) break;
      std::string line = std::string("  ") + c.name + (*form != '\0' ? " " : "") + form;
      out += line + "\n";
    }
    // The help line under the forms, indented.
    std::string help_text = c.help;
    size_t pos = 0;
    // The test is <= so that the text after the last newline is printed as well. For "ab\ncd" the
    // pieces start at 0 and 3; then pos becomes 6, past the size of 5, and the loop ends.
    while (pos <= help_text.size()) {
      size_t end = help_text.find('\n', pos);
      if (end == std::string::npos) end = help_text.size();
      out += "      " + help_text.substr(pos, end - pos) + "\n";
      pos = end + 1;
    }
  }
  // Appended piece by piece: GCC 12 at -O3 takes "\n" + std::string for an
  // overlapping copy (-Wrestrict, a false positive).
  out += '\n';
  // The list of names comes from code_names(), so it needs no upkeep here, and its unknown length
  // is why this part is wrapped while the lines after it are broken by hand.
  out += wrapped("CODE: a command code (0x402853ED) or its name: " + code_names() + ".") +
         "ERRNO: a positive number or a name (EIO, EBUSY, ETIMEDOUT, ...).\n"
         "COUNT: 1 or more. WORD: a 32-bit number, negative for an SP error code (-3).\n";
  return out;
}

}  // namespace emu::ctl

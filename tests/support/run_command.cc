#include "run_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <utility>

namespace vekar_test {

RunResult run_command(const std::string& cmd) {
  RunResult r{-1, {}};
  // The redirection binds only to the last command of a list such as "a; b"; braces around the
  // list make it cover both.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string target_launcher() { return VEKAR_TARGET_LAUNCHER; }

std::string target_command(const std::string& path) {
  const std::string launcher = target_launcher();
  return launcher.empty() ? path : launcher + " " + path;
}

std::vector<std::string> target_argv(std::vector<std::string> argv) {
  std::vector<std::string> out;
  const std::string launcher = target_launcher();
  // Splits at spaces; the test end > pos drops the empty words that repeated spaces would give.
  for (size_t pos = 0; pos < launcher.size();) {
    size_t end = launcher.find(' ', pos);
    if (end == std::string::npos) end = launcher.size();
    if (end > pos) out.push_back(launcher.substr(pos, end - pos));
    pos = end + 1;
  }
  for (auto& a : argv) out.push_back(std::move(a));
  return out;
}

std::string host_command(const std::string& cmd) {
  if (target_launcher().empty()) return cmd;
  return target_command(VEKAR_BUILD_DIR "/tests/support/host_exec/vekar_host_exec") + " " + cmd;
}

std::string vekar_emu_run(const std::string& state_name) {
  return vekar_emu_command() + " run --state /.vekar-emu/" + state_name + " -- ";
}

std::string vekar_emu_shell(const std::string& state_name, const std::string& script) {
  return vekar_emu_run(state_name) + host_command("sh -c '" + script + "'");
}

std::string without_log(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    // Drops a line such as "12:34:56.789 text": colons at 2 and 5, a dot at 8. The size test comes
    // first and keeps these indexes in range.
    if (!(line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.')) out += line;
    pos = end;
  }
  return out;
}

std::string vekarctl_command() { return target_command(VEKAR_BUILD_DIR "/tools/vekarctl"); }
bool kernel_lane() {
  const char* mode = getenv("VEKAR_TEST_CUSE");
  return mode != nullptr && strcmp(mode, "1") == 0;
}

std::string vekar_emu_command() {
  if (kernel_lane()) return VEKAR_SOURCE_DIR "/tests/support/vekar_emu_cuse.sh " VEKAR_BUILD_DIR "/tools/vekar-emu";
  return target_command(VEKAR_BUILD_DIR "/tools/vekar-emu");
}
std::string vekar_check_command() { return target_command(VEKAR_BUILD_DIR "/tools/vekar-check"); }

}  // namespace vekar_test

#include "run_command.h"

#include <stdio.h>
#include <sys/wait.h>

namespace vekar_test {

RunResult run_command(const std::string& cmd) {
  RunResult r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string vekar_emu_run(const std::string& state_name) {
  return std::string(VEKAR_BUILD_DIR "/tools/vekar-emu run --state /.vekar-emu/") + state_name + " -- ";
}

std::string without_log(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    if (!(line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.')) out += line;
    pos = end;
  }
  return out;
}

std::string vekarctl_path() { return VEKAR_BUILD_DIR "/tools/vekarctl"; }

}  // namespace vekar_test

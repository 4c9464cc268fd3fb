// The SP kernel's list of the apps loaded in this boot.
#include "sp/sp_kernel.h"

#include "sp/apps.h"

namespace emu {

// 32-bit FNV-1a over the name's bytes, wrapping modulo 2^32: the name "a" gives 0xE40C292C.
uint32_t app_identifier(const std::string& name) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// Records an app buffer size of 0, which makes forget_loaded_apps leave the channel alone.
void add_loaded_app(State& s, const std::string& name) { add_loaded_app(s, name, 0, 0, Cmac{}); }

void add_loaded_app(State& s, const std::string& name, uint32_t image_size, uint32_t app_buf_size,
                    const Cmac& cmac) {
  const uint32_t id = app_identifier(name);
  // Duplicates are judged by identifier, and the first entry stays as it was.
  if (!is_app_loaded(s, id)) s.sp->loaded_apps.push_back({name, id, image_size, app_buf_size, cmac});
}

bool is_app_loaded(const State& s, uint32_t id) {
  for (const LoadedApp& app : s.sp->loaded_apps) {
    if (app.id == id) return true;
  }
  return false;
}

void forget_loaded_apps(State& s) {
  for (const LoadedApp& app : s.sp->loaded_apps) {
    if (app.app_buf_size != 0) detach_app(s, app.name);  // served since its load
  }
  // Cleared last, because the loop reads the names to detach from this list.
  s.sp->loaded_apps.clear();
}

}  // namespace emu

// The shared object exports exactly the names its public header marks for
// export, and no C++ symbol.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// Runs nm on the library and collects the names it defines for dynamic linking. The set is empty
// when the command cannot be started, so callers must not take an empty set for a library without
// exports.
std::set<std::string> dynamic_symbols(const std::string& lib) {
  std::set<std::string> out;
  std::string cmd = "nm -D --defined-only '" + lib + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // nm prints address, type letter and name, so the name follows the last space:
    // "0000000000001140 T vekar_ioctl" gives "vekar_ioctl". Lines without a space are skipped.
    auto sp = s.rfind(' ');
    if (sp == std::string::npos) continue;
    std::string name = s.substr(sp + 1);
    // Sanitizer builds add their own bookkeeping symbols.
    if (name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 || name.rfind("__tsan", 0) == 0) continue;
    out.insert(name);
  }
  pclose(p);
  return out;
}

// Collects the names by text search, without preprocessing, from every regular file below include,
// so declarations inside inactive #if branches count too.
std::set<std::string> header_exports() {
  std::set<std::string> out;
  // "VEKAR_EXPORT <type...> name(" or "VEKAR_EXPORT extern <type> name;" / "name[...];"
  std::regex fn(R"(VEKAR_EXPORT[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(\(|\[|;))");
  for (auto& e : std::filesystem::recursive_directory_iterator(VEKAR_SOURCE_DIR "/include")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Join declarations that span lines.
    for (auto& c : text) {
      if (c == '\n') c = ' ';
    }
    // The name is the first identifier after the macro that is followed by "(", "[" or ";". In
    // "VEKAR_EXPORT int vekar_signal_event(uint32_t event_id);" the word "int" is passed over,
    // since another word follows it, and "vekar_signal_event" is captured.
    for (std::sregex_iterator it(text.begin(), text.end(), fn), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (name != "VEKAR_EXPORT") out.insert(name);
    }
  }
  // A macro definition such as "#define VEKAR_EXPORT __attribute__((...))" matches the pattern as
  // well and would add this word as a name.
  out.erase("__attribute__");
  return out;
}

// Compares the two sets in both directions, so an undeclared export and a declared but missing one
// each fail with their name.
TEST(Exports, OnlyTheHeaderNamesAndNoCxxSymbols) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  // Stops here on an empty set, which would otherwise pass the first loop without checking
  // anything.
  ASSERT_FALSE(syms.empty());
  auto wanted = header_exports();
  for (const auto& s : syms) {
    // "_Z" begins the mangled C++ names of the Itanium ABI; rfind with position 0 tests the prefix
    // only.
    EXPECT_NE(s.rfind("_Z", 0), 0u) << "C++ symbol exported: " << s;
    EXPECT_TRUE(wanted.count(s)) << "exported but not in the public header: " << s;
  }
  for (const auto& w : wanted) EXPECT_TRUE(syms.count(w)) << "declared for export but missing: " << w;
}

// The fixed lists here and below do not depend on the header. A name removed from both header and
// library still passes the comparison above but fails here.
TEST(Exports, TransportCoreNames) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name : {"vekar_ioctl", "vekarlib_signal_handler", "vekar_is_sp_subsystem_link_up",
                           "vekar_enable_ssr", "vekar_restart_sp_subsystem"}) {
    EXPECT_TRUE(syms.count(name)) << name;
  }
}

TEST(Exports, IarActivationNames) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name : {"iar_activate", "iar_activate_ex"}) EXPECT_TRUE(syms.count(name)) << name;
}

TEST(Exports, AppLoadingAndItsIarHooks) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name : {"vekar_load_app", "vekar_load_app_from_buffer", "vekar_is_app_loaded",
                           "vekar_set_app_load_status", "vekar_reset_all_app_loaded_prop", "prop_list_callback",
                           "iar_handle_pre_app_load", "iar_handle_post_app_load", "is_non_uefi_gex_app"}) {
    EXPECT_TRUE(syms.count(name)) << name;
  }
  // Must stay internal even if someone declares it for export, a case the header comparison would
  // accept.
  EXPECT_FALSE(syms.count("create_iar_data"));
}

// Only names are compared: dynamic_symbols drops the type letter of nm, so functions and variables
// count alike.
TEST(Exports, ServiceClientAndResetNames) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name :
       {"g_service_client", "g_active_service_client_counter", "is_SSR_flag", "vekar_connect_service_client",
        "vekar_disconnect_service_client", "vekar_sp_sysparam_read_ext", "vekar_sp_sysparam_write_ext",
        "vekar_sp_sysdata_read_ext", "vekar_sp_sysdata_write_ext", "vekar_check_sp_health_ext",
        "vekar_check_sp_health", "vekar_is_app_loaded_by_uuid", "service_client_notify_ssr_cb",
        "vekar_reset_sp_subsystem"}) {
    EXPECT_TRUE(syms.count(name)) << name;
  }
}

TEST(Exports, IarStateRecoveryAndBootCheckNames) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name : {"iar_is_iar_state_activated", "iar_get_status", "iar_is_recovery_needed",
                           "iar_perform_recovery", "iar_check_kiv_pbl_ce", "iar_load_kiv_firmware_cmac"}) {
    EXPECT_TRUE(syms.count(name)) << name;
  }
}

TEST(Exports, ImageUpdateNames) {
  auto syms = dynamic_symbols(VEKAR_BUILD_DIR "/src/libvekar.so");
  for (const char* name : {"iar_check_if_fw_update", "iar_check_if_fw_update_imp", "iar_check_kiv_images_update",
                           "iar_store_new_images_cmac", "g_update_shared_buf", "g_update_buf_fd"}) {
    EXPECT_TRUE(syms.count(name)) << name;
  }
}

// Compiles a small C11 program that includes the public header; C++-only syntax or any enabled
// warning fails the test. With -fsyntax-only no output file is written.
TEST(Exports, HeaderIsValidC) {
  std::string cmd = "cc -std=c11 -Wall -Wextra -Werror -fsyntax-only -I" VEKAR_SOURCE_DIR "/include -x c - "
                    "<<'EOF'\n#include \"vekar.h\"\nint main(void) { return 0; }\nEOF";
  // The command goes inside single quotes for bash -c, so each quote in it is written as '\'' to
  // close, escape and reopen the string; <<'EOF' would otherwise end it early.
  EXPECT_EQ(system(("bash -c '" + std::regex_replace(cmd, std::regex("'"), "'\\''") + "'").c_str()), 0);
}

}  // namespace

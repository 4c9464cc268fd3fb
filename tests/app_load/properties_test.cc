// The host property service: one store per sandbox shared by its processes,
// writers in several processes at once, and the failure hooks.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "vekar_platform/properties_control.h"

namespace {

// Drives the property service through its C calls and compares what comes back. The helpers turn
// those calls into plain values: get() reads one property, listing() collects names by prefix and
// in_child() reports a forked process's result. The store is shared state that outlives a call, so
// tests use names of their own. GetSetAndDefaults expects exactly one name beginning with "test.",
// so it fails if something earlier left another one in the store.
std::string get(const std::string& key, const char* def = "") {
  char value[PROPERTY_VALUE_MAX];
  property_get(key.c_str(), value, def);
  return value;
}

// The properties whose names begin with prefix.
std::map<std::string, std::string> listing(const std::string& prefix) {
  struct Acc {
    std::string prefix;
    std::map<std::string, std::string> found;
  } acc{prefix, {}};
  EXPECT_EQ(property_list(
                [](const char* k, const char* v, void* cookie) {
                  auto* a = static_cast<Acc*>(cookie);
                  // rfind with position 0 can match at index 0 alone, which makes this a prefix
                  // test: "w" takes "w0.3" but not "xw".
                  if (std::string(k).rfind(a->prefix, 0) == 0) a->found[k] = v;
                },
                &acc),
            0);
  return acc.found;
}

// Runs body in a child process; its exit status.
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers copied
  // from the parent. An EXPECT failing in the child would not count in the parent, so body has to
  // report through its return value.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Properties, StoreLivesOnTheSandboxesOwnDev) {
  EXPECT_EQ(vekar_platform::property_store_path(), "/dev/__properties__/vekar.props");
}

TEST(Properties, GetSetAndDefaults) {
  EXPECT_EQ(get("test.missing", "dflt"), "dflt");
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("test.missing", value, nullptr), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(property_set("test.a", "1"), 0);
  EXPECT_EQ(property_get("test.a", value, "0"), 1);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(property_set("test.a", ""), 0);
  EXPECT_EQ(get("test.a", "x"), "");
  // Refusals leave the store as it was.
  const std::string name31(31, 'n');
  // 31 characters is the longest name accepted; one more is refused.
  EXPECT_EQ(property_set(name31.c_str(), "v"), 0);
  EXPECT_EQ(property_set((name31 + "n").c_str(), "v"), -1);
  EXPECT_EQ(property_set("test.a", std::string(92, 'v').c_str()), -1);
  EXPECT_EQ(property_set("test.a", std::string(91, 'v').c_str()), 0);
  for (const char* bad : {"", "a=b", "a\nb"}) EXPECT_EQ(property_set(bad, "v"), -1) << bad;
  EXPECT_EQ(property_set("test.b", "line\nbreak"), -1);
  EXPECT_EQ(property_set(nullptr, "v"), -1);
  EXPECT_EQ(property_set("test.b", nullptr), -1);
  // test.a is the one name left: the refused sets of test.b created nothing, reading test.missing
  // did not either, and name31 lacks the prefix.
  auto all = listing("test.");
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(get(name31), "v");
  EXPECT_EQ(all["test.a"], std::string(91, 'v'));
}

TEST(Properties, EveryProcessOfTheSandboxSharesTheStore) {
  ASSERT_EQ(property_set("test.parent", "p"), 0);
  EXPECT_EQ(in_child([] { return get("test.parent") == "p" && property_set("test.child", "c") == 0 ? 0 : 1; }),
            0);
  EXPECT_EQ(get("test.child"), "c");
  EXPECT_EQ(listing("test.child").size(), 1u);
}

TEST(Properties, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcs = 6, kKeys = 40;
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    pids[p] = fork();
    if (pids[p] == 0) {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "w" + std::to_string(p) + "." + std::to_string(k);
        if (property_set(key.c_str(), std::to_string(k).c_str()) != 0) _exit(1);
        // All six writers also fight over this one name. Which value wins depends on timing, so it
        // is not checked afterwards.
        if (property_set("test.shared", key.c_str()) != 0) _exit(1);
      }
      // Without this exit the child would go on with the outer loop and fork writers of its own.
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = listing("w");
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcs * kKeys));
  for (int p = 0; p < kProcs; ++p) {
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(all["w" + std::to_string(p) + "." + std::to_string(k)], std::to_string(k));
  }
}

TEST(Properties, ListingCallbackMaySetProperties) {
  ASSERT_EQ(property_set("test.x", "1"), 0);
  ASSERT_EQ(property_set("test.y", "1"), 0);
  // The callback writes to the store while it is being listed, so the call must not block on
  // itself. It sets whatever name it is given, so properties other tests left in the same store
  // become "0" too.
  EXPECT_EQ(property_list([](const char* k, const char*, void*) { property_set(k, "0"); }, nullptr), 0);
  EXPECT_EQ(get("test.x"), "0");
  EXPECT_EQ(get("test.y"), "0");
}

TEST(Properties, FailureHooks) {
  ASSERT_EQ(property_set("test.f", "0"), 0);
  // Two failures are armed: setting "1" and "2" uses them up and leaves "0" in place, and setting
  // "3" succeeds.
  vekar_platform::fail_next_property_sets(2);
  EXPECT_EQ(property_set("test.f", "1"), -1);
  EXPECT_EQ(property_set("test.f", "2"), -1);
  EXPECT_EQ(get("test.f"), "0");
  EXPECT_EQ(property_set("test.f", "3"), 0);
  EXPECT_EQ(get("test.f"), "3");

  vekar_platform::fail_next_property_list();
  int calls = 0;
  EXPECT_EQ(property_list([](const char*, const char*, void* c) { ++*static_cast<int*>(c); }, &calls), -1);
  EXPECT_EQ(calls, 0);
  // The list failure covers one call, so this one reaches the callback. The store may hold more
  // than test.f, hence at least 1.
  EXPECT_EQ(property_list([](const char*, const char*, void* c) { ++*static_cast<int*>(c); }, &calls), 0);
  EXPECT_GE(calls, 1);
}

}  // namespace

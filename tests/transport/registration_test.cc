// Channel contexts and registration: names, the channel table, the busy-driver
// retry, handle checks, the server-connected query and shareable channels.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/channels.h"
#include "transport/driver.h"
#include "transport/ssr_notify.h"
#include "transport/ssr_thread_test_access.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using vekar_test::HasLog;
constexpr const char* kTag = "vekarlib";

// Keeps the driver log's order, so a caller can read one channel's commands as a sequence
// (register at index 0, release at index 1) whatever other channels did in between.
std::vector<emu::CommandRecord> commands_for(const std::string& name) {
  std::vector<emu::CommandRecord> out;
  for (auto& rec : emu::command_log()) {
    if (rec.ch_name == name) out.push_back(rec);
  }
  return out;
}

// The info struct lives only for this call, and callers also pass the c_str() of strings that die
// long before the handle does. The tests therefore rely on the handle carrying its own name in
// context.ch_name.
vekar_client* register_client(const char* name, vekar_ssr_cb cb = nullptr) {
  vekar_client_info info{name, cb};
  return vekar_register_client(&info);
}

vekar_service* register_service(const char* name, vekar_ssr_cb cb = nullptr) {
  vekar_service_info info{name, cb};
  return vekar_register_service(&info);
}

// Takes g_ch_lock itself, so call it outside any scope that already holds that lock. It counts the
// non-null slots, so gaps left by released channels do not matter.
size_t table_entries() {
  std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
  size_t n = 0;
  for (auto* ch : vekar::g_channels) n += ch != nullptr;
  return n;
}

TEST(Registration, ClientHandleIsFilledInAndEntered) {
  vekar_client* client = register_client("sp_echo");
  ASSERT_NE(client, nullptr);
  // The channel pointer refers to the context embedded in the same handle. A plain struct copy
  // would therefore still point at the original's context.
  EXPECT_EQ(client->ch, &client->context);
  EXPECT_EQ(client->ch->magic, 0x564B4152u);
  EXPECT_STREQ(client->ch->ch_name, "sp_echo");
  // State 1 is what a registered channel starts in; a release that keeps the handle sets it back
  // to 0.
  EXPECT_EQ(client->ch->state, 1u);
  EXPECT_EQ(table_entries(), 1u);
  EXPECT_TRUE(emu::is_registered("sp_echo"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_register_client] Vekar register done: ch_name[sp_echo]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[add_ch] add ch [sp_echo].\n"));
  EXPECT_EQ(vekar_unregister_client(client), 0);
  EXPECT_FALSE(emu::is_registered("sp_echo"));
  // Unregistering has to undo both halves, the driver's registration and the slot in g_channels. A
  // slot left behind would point at the handle that was just given up.
  EXPECT_EQ(table_entries(), 0u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[del_ch] del ch [sp_echo].\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_unregister] Vekar unregister cmd done: ch_name[sp_echo], ret[0]\n"));
}

// Names: the boundary at 31 characters and the reserved control channel name,
// for clients and servers alike.
TEST(Registration, NamesAtTheBoundaryAndTheReservedName) {
  // The name field holds 32 bytes including the terminator: 31 characters plus '\0' fill it
  // exactly, 32 characters leave no room for the '\0'.
  const std::string n31(31, 'a');
  const std::string n32(32, 'b');
  // One row serves both kinds of registration. The two error columns are separate because the
  // reserved name is refused in each entry function under its own message, while the length check
  // sits in the shared vekar_ch_register and logs the same text for both.
  struct Case {
    std::string name;
    bool registers;
    bool reaches_driver;
    const char* client_error;  // message of a refusal before the driver, if any
    const char* service_error;
  };
  // "vekarx" stands next to "vekar" to show that the reserved name is matched as a whole: a name
  // that merely begins with it registers normally.
  const Case cases[] = {
      {n31, true, true, nullptr, nullptr},
      {n32, false, false, "[vekar_ch_register] name too long.\n", "[vekar_ch_register] name too long.\n"},
      {"vekar", false, false,
       "[vekar_register_client] Vekar register client: Control channel is for internal usage only\n",
       "[vekar_register_service] Vekar register service: Control channel is for internal usage only\n"},
      {"vekarx", true, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    for (bool service : {false, true}) {
      SCOPED_TRACE(c.name + (service ? " (service)" : " (client)"));
      // Both logs are emptied on every pass. The too-long message is the same for client and
      // service, so without this the service pass could be satisfied by the line the client pass
      // left, and the command count would add up across cases.
      emu::clear_command_log();
      vekar_platform::log_clear();
      if (service) {
        vekar_service* s = register_service(c.name.c_str());
        EXPECT_EQ(s != nullptr, c.registers);
        if (s != nullptr) {
          EXPECT_EQ(vekar_unregister_service(s), 0);
        }
      } else {
        vekar_client* cl = register_client(c.name.c_str());
        EXPECT_EQ(cl != nullptr, c.registers);
        if (cl != nullptr) {
          EXPECT_EQ(vekar_unregister_client(cl), 0);
        }
      }
      auto regs = emu::command_log(VEKAR_IOCTL_REGISTER_CH);
      EXPECT_EQ(regs.size(), c.reaches_driver ? 1u : 0u);  // no retry either way
      // The size check above does not stop the test when it fails, so the index is guarded here.
      if (c.reaches_driver && !regs.empty()) {
        EXPECT_EQ(regs[0].ch_name, c.name);
      }
      const char* error = service ? c.service_error : c.client_error;
      if (error != nullptr) {
        EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, error));
      }
      // Holds for both outcomes: a refused name was never entered, and an accepted one was
      // unregistered a few lines above.
      EXPECT_EQ(table_entries(), 0u);
    }
  }
}

// A null info pointer and an info whose name is null are both turned away before the driver sees a
// register command. The null name has to be caught before its length can be measured.
TEST(Registration, MissingInfoIsRefused) {
  vekar_client_info no_name{nullptr, nullptr};
  EXPECT_EQ(vekar_register_client(nullptr), nullptr);
  EXPECT_EQ(vekar_register_client(&no_name), nullptr);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_register_client] Vekar register client: invalid client info\n"));
  vekar_service_info no_service_name{nullptr, nullptr};
  EXPECT_EQ(vekar_register_service(nullptr), nullptr);
  EXPECT_EQ(vekar_register_service(&no_service_name), nullptr);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_register_service] Vekar register service: invalid service info pointer\n"));
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_REGISTER_CH).empty());
}

TEST(Registration, SecondRegistrationOfANameIsBusyAndOtherErrorsEndAtOnce) {
  // fail_next takes a positive errno and the library reports it negated, so EIO (5) appears as -5
  // in the log line below.
  emu::fail_next(VEKAR_IOCTL_REGISTER_CH, 1, EIO);
  EXPECT_EQ(register_client("svc_a"), nullptr);
  // One command in the log means that an error other than busy ends a client registration at the
  // first attempt.
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_REGISTER_CH).size(), 1u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_ch_register] Vekar register cmd failed: ch_name[svc_a], err [-5]\n"));
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());  // nothing to release

  // A server registers once only: busy is not retried.
  vekar_service* first = register_service("svc_a");
  ASSERT_NE(first, nullptr);
  // Drops the commands of the failed client and of the first service, so that the count of 1 below
  // belongs to the second registration alone.
  emu::clear_command_log();
  EXPECT_EQ(register_service("svc_a"), nullptr);
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_REGISTER_CH).size(), 1u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_register_service] Vekar register failed\n"));
  EXPECT_EQ(vekar_unregister_service(first), 0);
}

TEST(Registration, BusyDriverIsRetriedWithTheLockReleasedDuringEachSleep) {
  emu::busy_next_registrations("busy_ch", 3);
  // The flag is atomic because this thread reads it while the registrar is still running. The
  // plain pointer below needs no such care: it is read only after join(), which orders the
  // registrar's write before the read.
  std::atomic<bool> done{false};
  vekar_client* busy = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  std::thread registrar([&] {
    busy = register_client("busy_ch");
    done = true;
  });
  // Once the first busy answer is in, the registrar sleeps with g_ch_lock released.
  ASSERT_TRUE(vekar_test::wait_until([] { return !emu::command_log(VEKAR_IOCTL_REGISTER_CH).empty(); }));
  // Registered from this thread while the registrar is between attempts. If the lock were kept
  // through the sleeps, this call would return only after the busy client had finished, and done
  // would already be true.
  vekar_client* other = register_client("other_ch");  // needs g_ch_lock
  EXPECT_FALSE(done.load()) << "the other registration waited for the busy one";
  registrar.join();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(other, nullptr);
  // Three busy answers mean three sleeps of 100 ms before the fourth attempt succeeds: 3 x 100 =
  // 300 ms at least.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  auto regs = emu::command_log(VEKAR_IOCTL_REGISTER_CH);
  // Four attempts for busy_ch (three busy, one accepted) plus one for other_ch make five. Index 1
  // belongs to other_ch because it got in during the first sleep, and index 4 is the accepted
  // attempt for busy_ch.
  ASSERT_EQ(regs.size(), 5u);
  EXPECT_EQ(regs[0].ch_name, "busy_ch");
  EXPECT_EQ(regs[0].result, -EBUSY);
  EXPECT_EQ(regs[1].ch_name, "other_ch");
  EXPECT_EQ(regs[1].result, 0);
  EXPECT_EQ(regs[4].ch_name, "busy_ch");
  EXPECT_EQ(regs[4].result, 0);
  EXPECT_EQ(vekar_unregister_client(busy), 0);
  EXPECT_EQ(vekar_unregister_client(other), 0);
}

// The channel table has 32 slots. The driver is asked first and the table second, so the 33rd
// channel is accepted by the driver and then finds no slot. The registration must hand the name
// back to the driver before it returns null, or the name would stay taken with no handle to
// release it.
TEST(Registration, ThirtyThirdChannelIsReleasedAgain) {
  std::vector<vekar_client*> clients;
  for (int i = 0; i < 32; ++i) {
    std::string name = "ch" + std::to_string(i);
    clients.push_back(register_client(name.c_str()));
    ASSERT_NE(clients.back(), nullptr) << name;
  }
  emu::clear_command_log();
  EXPECT_EQ(register_client("ch32"), nullptr);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_add_ch] Vekar add channel: failed to add channel [ch32], ret[-12]\n"));
  auto log = commands_for("ch32");
  // Exactly two commands for the name, in this order: the accepted registration and the release
  // that undoes it. The -12 in the message above is -ENOMEM.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, VEKAR_IOCTL_REGISTER_CH);
  EXPECT_EQ(log[1].code, VEKAR_IOCTL_UNREGISTER_CH);
  EXPECT_EQ(log[1].result, 0);
  EXPECT_FALSE(emu::is_registered("ch32"));
  // The failed attempt must not disturb the 32 channels that were there before it.
  EXPECT_EQ(table_entries(), 32u);
  for (auto* c : clients) EXPECT_EQ(vekar_unregister_client(c), 0);
  EXPECT_EQ(table_entries(), 0u);
}

// Calls the table function directly, since normal registration makes a fresh context each time and
// would not present the same one twice.
TEST(Registration, ChannelEnteredTwiceIsRefused) {
  vekar_client* client = register_client("twice");
  ASSERT_NE(client, nullptr);
  {
    // The lock is held only for the direct call. The scope ends before table_entries(), which
    // takes the same lock.
    std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
    EXPECT_EQ(vekar::vekar_add_ch(client->ch, nullptr), -EINVAL);
  }
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_add_ch] Vekar add channel: failed to add channel [twice], ret[-22]\n"));
  // Still one slot. A second entry for the same context would survive a release that clears one
  // slot and leave a dangling pointer.
  EXPECT_EQ(table_entries(), 1u);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

// When the driver refuses the release, the library must not free the handle or clear its slot,
// because the driver still has the channel. The caller keeps ownership and may go on using the
// handle or try again.
TEST(Registration, RefusedUnregistrationLeavesTheHandleUsable) {
  vekar_client* client = register_client("sp_echo");
  ASSERT_NE(client, nullptr);
  emu::fail_next(VEKAR_IOCTL_UNREGISTER_CH, 1, EIO);
  EXPECT_EQ(vekar_unregister_client(client), -EIO);
  EXPECT_EQ(client->ch->magic, 0x564B4152u);
  EXPECT_EQ(table_entries(), 1u);
  uint8_t req[4] = {1, 2, 3, 4}, resp[4] = {};
  // A complete request and response of 4 bytes shows that the channel still works, beyond its
  // fields merely looking intact.
  EXPECT_EQ(vekar_client_send_message_sync(client, req, 4, resp, 4, 1000), 4);
  // fail_next covered a single command, so this second attempt reaches the driver normally and
  // ends the handle's life.
  EXPECT_EQ(vekar_unregister_client(client), 0);
  EXPECT_EQ(table_entries(), 0u);
}

void release_cb() {}
void failed_registration_cb() {}

// A registration that fails after the driver accepted the name, and whose
// release the driver refuses too, leaves no callback behind (nor a thread
// watching for it), for clients and servers alike.
TEST(Registration, FailedRegistrationLeavesNoCallbackWhenItsReleaseIsRefused) {
  // Each pass fills all 32 table slots, so that the registration of ch32 fails after the driver
  // has accepted it, and then makes the driver refuse the clean-up command as well. The cleanup at
  // the end of the pass has to restore the starting state for the next kind.
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "client");
    std::vector<vekar_client*> clients;
    for (int i = 0; i < 32; ++i) {
      // The fillers are registered without a callback. Any callback or watching thread found later
      // can therefore come only from the failed ch32 registration.
      clients.push_back(register_client(("ch" + std::to_string(i)).c_str()));
      ASSERT_NE(clients.back(), nullptr);
    }
    emu::fail_next(VEKAR_IOCTL_UNREGISTER_CH, 1, EIO);
    if (service) {
      EXPECT_EQ(register_service("ch32", failed_registration_cb), nullptr);
    } else {
      EXPECT_EQ(register_client("ch32", failed_registration_cb), nullptr);
    }
    // The most recent unregister command is the clean-up of ch32, which confirms that the injected
    // error hit that release and not some other one.
    EXPECT_EQ(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).back().result, -EIO);
    {
      EXPECT_EQ(vekar::ssr_test_access::callback_count(), 0);
      // The slots are checked apart from the counter, so a stale pointer left under a count of
      // zero would also be noticed.
      for (auto cb : vekar::ssr_test_access::callbacks()) EXPECT_EQ(cb, nullptr);
    }
    EXPECT_FALSE(vekar::ssr_test_access::thread_started());
    for (auto* c : clients) EXPECT_EQ(vekar_unregister_client(c), 0);
    // The driver still holds the name whose release it refused; let it go.
    vekar::vekar_name_cmd release{};
    strcpy(release.ch_name, "ch32");
    // Sent straight to the driver because no handle for ch32 exists. Without it the service pass
    // would get a busy answer for the name and would never reach the full table that it means to
    // test.
    EXPECT_EQ(vekar_ioctl(VEKAR_IOCTL_UNREGISTER_CH, &release), 0);
  }
}

// A name without a terminator in its 32 bytes, placed right before an
// inaccessible page: registration refuses it without reading past the field.
TEST(Registration, NameWithoutTerminatorInItsFieldIsRefusedWithoutReadingOn) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  // The name fills the last 32 bytes of the readable page, so reading a 33rd byte touches the
  // PROT_NONE page and crashes the test. An unbounded strlen would do exactly that.
  char* name = mem + page - 32;
  memset(name, 'n', 32);
  EXPECT_EQ(register_client(name), nullptr);
  EXPECT_EQ(register_service(name), nullptr);
  // Two messages, one from the client call and one from the service call, since both pass through
  // the same length check.
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_ch_register] name too long.\n", ANDROID_LOG_ERROR).size(), 2u);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_REGISTER_CH).empty());
  EXPECT_EQ(table_entries(), 0u);
  munmap(mem, 2 * page);
}

// The release that keeps the handle: the driver, the tables and the callback
// let go of the channel, the handle stays readable, and unregistering it
// afterwards only frees it.
TEST(Registration, ReleaseKeepingTheHandleThenFreeIt) {
  vekar_client* client = register_client("sp_echo", release_cb);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(vekar::ssr_test_access::callback_count(), 1);
  EXPECT_EQ(vekar::release_client_keep_handle(client), 0);
  EXPECT_FALSE(emu::is_registered("sp_echo"));
  EXPECT_EQ(table_entries(), 0u);
  EXPECT_EQ(vekar::ssr_test_access::callback_count(), 0);
  // The magic and the name stay in place so that the later vekar_unregister_client still passes
  // its handle checks. The state of 0 is what sets a released handle apart from a registered one.
  EXPECT_EQ(client->ch->magic, 0x564B4152u);
  EXPECT_STREQ(client->ch->ch_name, "sp_echo");
  EXPECT_EQ(client->ch->state, 0u);
  emu::clear_command_log();
  EXPECT_EQ(vekar_unregister_client(client), 0);
  // The name was already given back, so this call only frees memory. Sending a second release
  // could hit a channel that someone else has registered under the same name meanwhile.
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());

  // A refused release keeps everything registered.
  client = register_client("sp_echo");
  ASSERT_NE(client, nullptr);
  emu::fail_next(VEKAR_IOCTL_UNREGISTER_CH, 1, EIO);
  // With the driver's refusal nothing is taken apart: the state stays 1 and the slot stays filled,
  // so an ordinary unregistration can still follow.
  EXPECT_EQ(vekar::release_client_keep_handle(client), -EIO);
  EXPECT_EQ(client->ch->state, 1u);
  EXPECT_EQ(table_entries(), 1u);
  EXPECT_EQ(vekar_unregister_client(client), 0);
  EXPECT_FALSE(emu::is_registered("sp_echo"));
}

// A handle with one rule broken; the kinds every check is tried with.
enum class Broken { Null, NoChannel, WrongMagic, EmptyName, UnterminatedName };

// Builds a handle that would pass every check and then breaks the one rule asked for, so a refusal
// can be put down to that rule. It works for clients and services because both have ch and context
// members. The storage belongs to the caller and is rewritten on each call, so one object can be
// reused for several calls in a row.
template <typename Handle>
Handle* broken(Handle* storage, Broken how) {
  if (how == Broken::Null) return nullptr;
  memset(storage, 0, sizeof(*storage));
  storage->ch = &storage->context;
  storage->context.magic = 0x564B4152u;
  storage->context.state = 1;
  strcpy(storage->context.ch_name, "sp_echo");
  switch (how) {
    case Broken::NoChannel: storage->ch = nullptr; break;
    // Differs from the accepted value by one in the last digit, so the whole number has to be
    // compared.
    case Broken::WrongMagic: storage->context.magic = 0x564B4153u; break;
    case Broken::EmptyName: storage->context.ch_name[0] = '\0'; break;
    // Overwrites all bytes of the field, terminator included, so a check has to stop at the end of
    // the field by itself.
    case Broken::UnterminatedName: memset(storage->context.ch_name, 'x', sizeof(storage->context.ch_name)); break;
    default: break;
  }
  return storage;
}

// Passes each kind of broken handle to two client calls and three service calls, and expects one
// message per call. The handles live on the stack, so the refusal has to come before anything is
// freed.
TEST(HandleChecks, EachRuleHasItsMessage) {
  struct Case {
    Broken how;
    const char* client_msg;
    const char* server_msg;
  };
  const Case cases[] = {
      {Broken::Null, "[is_valid_vekar_client_handle] Invalid client handle pointer\n",
       "[is_valid_vekar_server_handle] Invalid server handle pointer\n"},
      {Broken::NoChannel, "[is_valid_vekar_client_handle] Invalid client channel\n",
       "[is_valid_vekar_server_handle] Invalid server channel\n"},
      {Broken::WrongMagic, "[is_valid_vekar_client_handle] Invalid client channel\n",
       "[is_valid_vekar_server_handle] Invalid server channel\n"},
      {Broken::EmptyName, "[is_valid_vekar_client_handle] Invalid client channel name\n",
       "[is_valid_vekar_server_handle] Invalid server channel name\n"},
      {Broken::UnterminatedName, "[is_valid_vekar_client_handle] Invalid client channel name\n",
       "[is_valid_vekar_server_handle] Invalid server channel name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    vekar_client client_storage;
    vekar_service service_storage;
    // Needed for the exact counts below: NoChannel and WrongMagic share a message, as do the two
    // kinds of bad name, so lines left over from the previous case would be counted twice.
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_unregister_client(broken(&client_storage, c.how)), -EINVAL);
    EXPECT_FALSE(vekar_client_is_server_connected(broken(&client_storage, c.how)));
    EXPECT_EQ(vekar_test::find_logs(kTag, c.client_msg, ANDROID_LOG_ERROR).size(), 2u) << vekar_test::dump_logs();
    EXPECT_EQ(vekar_unregister_service(broken(&service_storage, c.how)), -EINVAL);
    EXPECT_EQ(vekar_server_get_next_request_size(broken(&service_storage, c.how)), -EINVAL);
    uint8_t buf[8];
    EXPECT_EQ(vekar_server_wait_for_request(broken(&service_storage, c.how), buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(vekar_test::find_logs(kTag, c.server_msg, ANDROID_LOG_ERROR).size(), 3u) << vekar_test::dump_logs();
  }
  EXPECT_TRUE(emu::command_log().empty());  // nothing reached the driver
}

// This check is looser than the one above: it looks at the pointer, the channel and the magic, and
// accepts handles whose name is empty or unterminated. Code that relies on it alone cannot assume
// a printable name.
TEST(HandleChecks, ConnectionWaitCheckHasNoNameRule) {
  vekar_client storage;
  EXPECT_FALSE(vekar::vekar_is_client_handle_valid(nullptr));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_is_client_handle_valid] invalid client param.\n"));
  EXPECT_FALSE(vekar::vekar_is_client_handle_valid(broken(&storage, Broken::WrongMagic)));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_is_client_handle_valid] invalid ch [sp_echo] context.\n"));
  EXPECT_FALSE(vekar::vekar_is_client_handle_valid(broken(&storage, Broken::NoChannel)));
  // With no channel there is no name to print, so the brackets are empty, whereas the wrong-magic
  // case above still shows sp_echo.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_is_client_handle_valid] invalid ch [] context.\n"));
  EXPECT_TRUE(vekar::vekar_is_client_handle_valid(broken(&storage, Broken::EmptyName)));
  EXPECT_TRUE(vekar::vekar_is_client_handle_valid(broken(&storage, Broken::UnterminatedName)));
}

TEST(ServerConnected, FollowsTheSpAppAndTheSpState) {
  vekar_client* client = register_client("sp_echo");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(vekar_client_is_server_connected(client));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_client_is_server_connected] Vekar client is sever connected cmd: ch_name[sp_echo]\n"));
  // Only the SP side goes away here. The client stays registered, and the same handle reports a
  // connection again once an app is attached.
  ASSERT_TRUE(emu::remove_sp_app("sp_echo"));
  EXPECT_FALSE(vekar_client_is_server_connected(client));
  emu::attach_echo_app("sp_echo");
  EXPECT_TRUE(vekar_client_is_server_connected(client));

  // Makes the boot last long enough for the query right after the restart to fall inside it.
  emu::set_boot_delay(std::chrono::milliseconds(300));
  emu::restart_sp();
  EXPECT_FALSE(vekar_client_is_server_connected(client));  // SP booting
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_TRUE(vekar_client_is_server_connected(client));
  EXPECT_TRUE(emu::is_registered("sp_echo"));  // the restart kept the registration

  emu::fail_next(VEKAR_IOCTL_IS_SERVER_CONNECTED, 1, EIO);
  // A failed command gives the same false as a missing server; the error line in the log is what
  // tells the two apart.
  EXPECT_FALSE(vekar_client_is_server_connected(client));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_client_is_server_connected] Vekar client is ch connected: IOCTL command failed, "
                     "err [-5]\n"));
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(ShareableChannel, CreateTwiceAndRefusals) {
  EXPECT_EQ(vekar_create_shareable_channel("shared1"), 0);
  EXPECT_TRUE(emu::is_shareable("shared1"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_create_shareable_channel] Vekar create shareable channel done\n"));
  // Creating a channel that exists counts as success: the return value is 0 both times, and only
  // the log, at error level, shows that it was there already.
  EXPECT_EQ(vekar_create_shareable_channel("shared1"), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_create_shareable_channel] Vekar shareable channel[shared1] is already created\n"));

  const std::string n31(31, 's'), n32(32, 's');
  EXPECT_EQ(vekar_create_shareable_channel(n31.c_str()), 0);
  emu::clear_command_log();
  // The cast gives all three elements the type const char*; with a bare nullptr the type of the
  // braced list could not be deduced.
  for (const char* bad : {static_cast<const char*>(nullptr), "", n32.c_str()}) {
    EXPECT_EQ(vekar_create_shareable_channel(bad), -EINVAL);
  }
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_create_shareable_channel] Invalid channel name\n",
                                  ANDROID_LOG_ERROR).size(), 3u);
  // The three bad names are refused before the driver is involved. The log was cleared after the
  // valid creations above, so an empty log speaks for these calls alone.
  EXPECT_TRUE(emu::command_log().empty());

  emu::fail_next(VEKAR_IOCTL_CREATE_SHAREABLE_CH, 1, EIO);
  EXPECT_EQ(vekar_create_shareable_channel("shared2"), -EIO);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_create_shareable_channel] Vekar create shareable channel failed, ch[shared2], "
                     "ret[-5]\n"));
}

}  // namespace

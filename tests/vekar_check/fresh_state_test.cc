// vekar-check against the emulator on a fresh state directory: every check
// that runs passes, only the destructive ones are skipped, the run changes
// no file of the state directory, and the JSON output agrees with the table.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "check_run.h"

namespace {

using check_test::parse_json;
using check_test::Report;
using check_test::run_checker;
using check_test::with_result;

// Every regular file below `dir` (but the host's pid file) with its bytes.
void snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*files)[rel + name + "/"] = "";
      snapshot(path, rel + name + "/", files);
    } else if (S_ISREG(st.st_mode) && name != "host.pid") {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      (*files)[rel + name] = bytes.str();
    }
  }
  closedir(d);
}

TEST(VekarCheckFresh, EveryCheckPassesAndOnlyTheDestructiveOnesAreSkipped) {
  // The state directory as the emulator fills it, before the checker runs.
  ASSERT_EQ(vekar_test::run_command(vekar_test::vekar_emu_run("fresh") + vekar_test::host_command("true")).status, 0);
  std::map<std::string, std::string> before, after;
  snapshot("/.vekar-emu/fresh", "", &before);
  ASSERT_FALSE(before.empty());

  const ctl_test::Output o = run_checker("fresh", "", "--json");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const Report r = parse_json(o.out);
  ASSERT_EQ(r.error, "") << o.out;
  EXPECT_EQ(with_result(r, "FAIL"), std::vector<std::string>{}) << o.out;
  const std::vector<std::string> skipped = {"utility.ssr-setting", "restart.notified", "restart.at-registration",
                                            "load.app"};
  EXPECT_EQ(with_result(r, "SKIP"), skipped) << o.out;
  for (const std::string& name : skipped) {
    EXPECT_NE(r.checks.at(name).reason.find("runs only with --allow-"), std::string::npos) << name;
  }
  EXPECT_GE(with_result(r, "PASS").size(), 20u);
  EXPECT_EQ(r.summary["failed"].number, 0);
  EXPECT_EQ(r.summary["skipped"].number, 4);
  EXPECT_EQ(r.summary["exit"].number, 0);

  // Nothing was written: the same files with the same bytes.
  snapshot("/.vekar-emu/fresh", "", &after);
  EXPECT_EQ(before, after);
}

// The checks provoke errors the library logs (a second registration, unknown
// commands): its log reaches stderr only with -v or ANDROID_LOG_TAGS set.
TEST(VekarCheckFresh, TheLibrarysLogOnlyWhenAskedFor) {
  struct Case {
    const char* setup;
    const char* args;
    bool log;
  };
  const Case cases[] = {
      {"unset ANDROID_LOG_TAGS", "--only control", false},
      {"unset ANDROID_LOG_TAGS", "-v --only control", true},
      {"export ANDROID_LOG_TAGS=*:e", "--only control", true},
      {"export ANDROID_LOG_TAGS=*:s", "--verbose --only control", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + "; vekar-check " + c.args);
    const ctl_test::Output o = run_checker("log", c.setup, c.args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err.find("E vekarlib: ") != std::string::npos, c.log) << o.err;
    EXPECT_EQ(o.out.find("vekarlib"), std::string::npos) << o.out;
  }
}

// The table's rows: result, check name and the reason line under each.
struct Row {
  std::string result;
  std::string reason;
};

std::vector<std::pair<std::string, Row>> table_rows(const std::string& out) {
  std::vector<std::pair<std::string, Row>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::string result = line.substr(0, 4);
    if (result == "PASS" || result == "FAIL" || result == "SKIP") {
      std::istringstream words(line);
      std::string r, name;
      words >> r >> name;
      rows.push_back({name, {result, ""}});
    } else if (!rows.empty() && line.find(" -> ") != std::string::npos && line.find_first_not_of(' ') == line.find("->")) {
      rows.back().second.reason = line.substr(line.find("-> ") + 3);
    }
  }
  return rows;
}

TEST(VekarCheckFresh, TheJsonOutputAgreesWithTheTable) {
  // Two faults, so that the table has failures and skips to agree on.
  const std::string setup = "ctl reply cryptoapp 1 size 10 && ctl app remove sp_echo";
  const ctl_test::Output table = run_checker("agree", setup, "");
  const ctl_test::Output json = run_checker("agree", setup, "--json");
  EXPECT_EQ(table.status, 1) << table.out << table.err;
  EXPECT_EQ(json.status, 1) << json.out << json.err;
  const Report r = parse_json(json.out);
  ASSERT_EQ(r.error, "") << json.out;

  const auto rows = table_rows(table.out);
  ASSERT_EQ(rows.size(), r.order.size()) << table.out;
  int failed = 0, skipped = 0, passed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, row] = rows[i];
    ASSERT_EQ(name, r.order[i]) << table.out;
    const check_test::CheckLine& c = r.checks.at(name);
    EXPECT_EQ(row.result, c.result) << name;
    EXPECT_EQ(name.substr(0, name.find('.')), c.group);
    EXPECT_NE(table.out.find(c.statement), std::string::npos) << name;
    // Reasons that carry no timing are the same in both runs.
    if (c.result != "PASS") {
      EXPECT_EQ(row.reason, c.reason) << name;
    }
    failed += c.result == "FAIL";
    skipped += c.result == "SKIP";
    passed += c.result == "PASS";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(r.summary["failed"].number, failed);
  EXPECT_EQ(r.summary["skipped"].number, skipped);
  EXPECT_EQ(r.summary["passed"].number, passed);
  EXPECT_EQ(r.summary["checks"].number, static_cast<double>(rows.size()));
  const std::string summary_line = std::to_string(rows.size()) + " checks: " + std::to_string(passed) + " passed, " +
                                   std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped in ";
  EXPECT_NE(table.out.find(summary_line), std::string::npos) << table.out;
}

}  // namespace

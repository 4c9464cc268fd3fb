/*
 * Searches the captured log entries and turns the outcome into gtest assertion results. Both
 * matchers collect the exact tag-and-text matches through find_logs and judge that list; when
 * HasLog finds none, it adds the rendered log to the failure message. Each search reads
 * log_entries() afresh, so a result reflects the entries held at that moment.
 */
#include "log_matchers.h"

namespace vekar_test {

std::vector<LogEntry> find_logs(const std::string& tag, const std::string& text, int prio) {
  std::vector<LogEntry> out;
  for (auto& e : vekar_platform::log_entries()) {
    // Any negative prio switches the priority test off, not just the default -1.
    if (e.tag == tag && e.text == text && (prio < 0 || e.prio == prio)) out.push_back(e);
  }
  return out;
}

size_t count_logs_containing(const std::string& fragment) {
  size_t n = 0;
  for (auto& e : vekar_platform::log_entries()) {
    if (e.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

std::string dump_logs() {
  std::string out;
  for (auto& e : vekar_platform::log_entries()) {
    out += "  [" + std::to_string(e.buf) + "/" + std::to_string(e.prio) + "] " + e.tag + ": " + e.text;
    if (out.empty() || out.back() != '\n') out += '\n';
  }
  return out;
}

::testing::AssertionResult HasLog(int prio, const std::string& tag, const std::string& text) {
  auto all = find_logs(tag, text);
  if (all.empty()) {
    return ::testing::AssertionFailure() << "no log entry " << tag << ": \"" << text << "\"; captured:\n"
                                         << dump_logs();
  }
  for (auto& e : all) {
    // One match with another priority, or from a buffer other than 3, fails the assertion even
    // when other matches are right.
    if (e.prio != prio || e.buf != 3) {
      return ::testing::AssertionFailure() << "log entry \"" << text << "\" has priority " << e.prio
                                           << " buffer " << e.buf << ", expected priority " << prio;
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult HasNoLog(const std::string& tag, const std::string& text) {
  auto all = find_logs(tag, text);
  if (all.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected log entry " << tag << ": \"" << text << "\"";
}

}  // namespace vekar_test

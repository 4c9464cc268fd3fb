// Assertions on the captured system log.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vekar_platform/log_capture.h"

namespace vekar_test {

using vekar_platform::LogEntry;

// Entries whose tag and text match exactly (any priority when prio is -1).
std::vector<LogEntry> find_logs(const std::string& tag, const std::string& text, int prio = -1);

// Number of entries whose text contains the fragment.
size_t count_logs_containing(const std::string& fragment);

// Passes when exactly-matching entries exist (at least one), with that priority.
::testing::AssertionResult HasLog(int prio, const std::string& tag, const std::string& text);
::testing::AssertionResult HasNoLog(const std::string& tag, const std::string& text);

// Renders the captured log, for failure messages.
std::string dump_logs();

}  // namespace vekar_test

#define EXPECT_LOG(prio, tag, text) EXPECT_TRUE(::vekar_test::HasLog(prio, tag, text))
#define EXPECT_NO_LOG(tag, text) EXPECT_TRUE(::vekar_test::HasNoLog(tag, text))

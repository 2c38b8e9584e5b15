/*
 * Checks that stop callbacks run newest first and once each, and that one whose WorkerStop left
 * scope is dropped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/process_workers.h"

namespace {

TEST(ProcessWorkers, StopsRunNewestFirstOnceAndOnlyWhileRegistered) {
    std::vector<int> ran;
    platform::WorkerStop first([&] { ran.push_back(1); });
    { platform::WorkerStop gone([&] { ran.push_back(9); }); }
    platform::WorkerStop second([&] { ran.push_back(2); });
    platform::StopProcessWorkers();
    // Finds nothing left to run.
    platform::StopProcessWorkers();
    EXPECT_EQ((std::vector<int>{2, 1}), ran);
}

}  // namespace

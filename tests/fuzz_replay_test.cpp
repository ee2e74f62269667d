// SPDX-License-Identifier: MIT
#include "fuzz_one_input.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

// Every input the fuzzer once found a fault with runs again here.
TEST(FuzzReplay, SavedCasesRunCleanly)
{
    int replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(VELTRA_FUZZ_CASES)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README")
            continue;
        // Read before capturing starts, so only the conversion's own output is swallowed.
        std::vector<unsigned char> bytes = read_bytes(entry.path().string());
        // Captured text is dropped and nothing is compared: a case passes by returning.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fuzz_one_input(bytes.data(), bytes.size());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ++replayed;
    }
    // Reported because a directory with no cases passes too, with a count of 0.
    RecordProperty("replayed", replayed);
}

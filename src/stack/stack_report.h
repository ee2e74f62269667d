// SPDX-License-Identifier: MIT
// What a veltra-stack run says: its plan with -n, each frame's and the
// stack's line in the log, the summary.
#pragma once

#include "stack/stack_state.h"

#include <cstdint>
#include <string>

void print_plan(const Stack_Run &run);

void log_frames(Stack_Run &run, bool stored, const std::string &why_not);

// A line for each file of the stack.
void log_stack(Stack_Run &run, bool stored, double seconds, const std::string &message, int reason);

void print_summary(const Stack_Run &run, bool stored, uint64_t bytes, double elapsed, int reason);

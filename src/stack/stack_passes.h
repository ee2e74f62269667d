// SPDX-License-Identifier: MIT
// A stack's passes over its frames: the range (and histogram) of all their
// pixels, then each frame converted into its page, by workers side by side.
#pragma once

#include "stack/stack_state.h"

// Runs a pass over all frames with up to jobs workers; false when a frame
// failed or an interrupt came.
bool run_pass(Stack_Run &run, Stack_Pass pass, unsigned jobs);

// SPDX-License-Identifier: MIT
// A stack's frames checked before anything is written: each read as far as
// its header, all of one size.
#pragma once

#include "messages.h"
#include "stack/stack_state.h"

#include <string>

// Ends the run at a frame's failure: its messages kept for the summary and
// the log.
void fail_frame(Stack_Run &run, Stack_Frame &frame, const Message_Log &messages);

// Every frame read as far as its header before anything is written: the
// first that is damaged or of another size ends the run.
bool check_frames(Stack_Run &run);

// Keeps the messages of what failed for the summary and the log; false.
bool keep_failure(Stack_Run &run, const Message_Log &messages, std::string &message, int &reason);

// With a window given, its `from` must be reached by some frame this run
// stores, as veltra asks of one; false after its message.
bool window_reached(Stack_Run &run, const Output_Settings &settings);

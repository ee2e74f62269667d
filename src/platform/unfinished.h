// SPDX-License-Identifier: MIT
// The hidden names of outputs in progress, for a termination signal to
// remove: a fixed set of slots that a signal handler may read safely.
#pragma once

void register_unfinished(const char *name);
void unregister_unfinished(const char *name);

// Calls remove(name) for every name registered now. Safe in a signal handler
// when remove is.
void for_each_unfinished(void (*remove)(const char *name));

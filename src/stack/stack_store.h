// SPDX-License-Identifier: MIT
// A stack stored as an OME-Zarr store: one there judged (up to date,
// replaced only with --force, its shapes made whole again in a watch), and
// the frames converted into it.
#pragma once

#include "stack/stack_state.h"

#include <string>

// Whether a store is there already, and what becomes of it: made from these
// frames with these settings, it is up to date (true, nothing to store);
// else it is replaced only with --force, and what is no store never. False
// to go on and store.
bool store_judged(Stack_Run &run);

// Converts every frame into its plane of the store and puts the store in
// place; true once stored (with -n: it would be), else false with the
// failure's message and reason.
bool make_store(Stack_Run &run, const Output_Settings &settings, unsigned jobs, std::string &message, int &reason);

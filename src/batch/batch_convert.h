// SPDX-License-Identifier: MIT
// One item of a batch: judged, read and converted as the options ask, or
// with -n what would be done and why.
#pragma once

#include "batch/batch_state.h"

Outcome process(Batch &batch, const Input_Item &item);

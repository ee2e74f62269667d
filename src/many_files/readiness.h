// SPDX-License-Identifier: MIT
// When a file a camera writes is ready to be converted, for both watches:
// a Kavio file as long as its header says, that no writer holds locked,
// unchanged for the settle time; one short of that for the give-up time
// is reported.
#pragma once

#include <cstdint>

enum class Readiness { wait, ready, report, not_kavio };

// What the file at path, of size bytes when last looked at and unchanged
// for `unchanged` seconds since, is now. Gone since it was found (a
// writer's temporary renamed) it is waited for: the next look forgets it.
// Left empty or too short past give_up seconds, or never a Kavio file,
// it is not_kavio, as a run without a watch takes it.
Readiness file_readiness(const char *path, uint64_t size, double unchanged, double settle, double give_up);

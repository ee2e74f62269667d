// SPDX-License-Identifier: MIT
// The options of a run that go together, checked once all are parsed.
#pragma once

#include "many_files/options.h"

// Says "PROGRAM: message" and where to learn more, as every usage error is
// said; false.
bool say_usage_error(const char *program, const char *format, const char *value);

// Whether the options given agree (and, for veltra-stack, what OUTPUT
// is: a TIFF stack, an OME-TIFF or a store); false after a usage error's
// message where they do not.
bool options_agree(Run_Options &options);

// SPDX-License-Identifier: MIT
// The process's exit statuses, all of them.
#pragma once

enum Exit_Status {
    exit_stored = 0,
    exit_failure = 1,      // arguments, conversion or writer
    exit_read_failure = -1 // shown as 255 by the shell
};

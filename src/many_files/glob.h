// SPDX-License-Identifier: MIT
// Shell patterns, as --include and --exclude take them.
#pragma once

// Whether text matches pattern: `*` any run of characters but '/', `**` any
// run at all, `?` one character but '/', `[abc]`, `[a-z]` and `[!abc]` one
// of a set (or not of it), `\c` the character c itself.
bool glob_matches(const char *pattern, const char *text);

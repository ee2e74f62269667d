// SPDX-License-Identifier: MIT
// The hidden name a new file is written under beside its target, and how a
// later run knows one a killed writer left: the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char hidden_mark[] = ".veltra-";
constexpr std::size_t hidden_mark_length = sizeof hidden_mark - 1;

// ".<name>.veltra-<6 letters or digits>" in the target's folder (its first
// folder_length bytes), the name cut to 200 bytes, into name (room bytes);
// the letters from entropy and a counter, new at each call. False where it
// does not fit.
bool hidden_name_beside(const char *target, std::size_t folder_length, uint64_t entropy, char *name,
                        std::size_t room);

// Whether name (without its folder) is such a hidden name of a file whose
// name ends in extension.
bool is_hidden_name_for(const char *name, const char *extension);

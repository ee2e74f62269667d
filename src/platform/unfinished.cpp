// SPDX-License-Identifier: MIT
#include "platform/unfinished.h"

#include <atomic>

namespace {

// Keeps pointers to names in a fixed table of atomic slots, where null marks a free one. A slot is
// claimed or freed by one compare-and-swap, so there is no lock that an interrupted thread could
// be holding.
constexpr int unfinished_count = 64;
std::atomic<const char *> unfinished[unfinished_count];

} // namespace

void register_unfinished(const char *name)
{
    for (std::atomic<const char *> &slot : unfinished) {
        const char *none = nullptr;
        if (slot.compare_exchange_strong(none, name))
            return;
    }
}

void unregister_unfinished(const char *name)
{
    for (std::atomic<const char *> &slot : unfinished) {
        const char *expected = name;
        // Compares the address, not the text: the caller must pass the pointer it registered.
        if (slot.compare_exchange_strong(expected, nullptr))
            return;
    }
}

void for_each_unfinished(void (*remove)(const char *name))
{
    for (std::atomic<const char *> &slot : unfinished) {
        if (const char *name = slot.load())
            remove(name);
    }
}

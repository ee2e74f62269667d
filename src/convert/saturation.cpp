// SPDX-License-Identifier: MIT
#include "convert/saturation.h"

#include "messages.h"

#include "byte_order.h"

#include <new>

std::unique_ptr<uint64_t[]> new_histogram()
{
    // The trailing () zeroes the bins, which add_to_histogram needs since it only ever adds to
    // them.
    return std::unique_ptr<uint64_t[]>(new (std::nothrow) uint64_t[histogram_bins]());
}

void add_to_histogram(const unsigned char *pixels, std::size_t count, uint64_t *histogram)
{
    for (std::size_t i = 0; i < count; ++i)
        histogram[read_u16le(pixels + 2 * i)] += 1;
}

void merge_histogram(uint64_t *histogram, const uint64_t *more)
{
    for (std::size_t v = 0; v < histogram_bins; ++v)
        histogram[v] += more[v];
}

bool saturated_window(const uint64_t *histogram, double percent, uint16_t &from, uint16_t &to)
{
    uint64_t total = 0;
    // histogram_bins is one past the last value, so as lowest it marks that no counted value has
    // been met yet.
    std::size_t lowest = histogram_bins, highest = 0;
    for (std::size_t v = 0; v < histogram_bins; ++v) {
        total += histogram[v];
        if (histogram[v] != 0) {
            lowest = lowest == histogram_bins ? v : lowest;
            highest = v;
        }
    }
    if (total == 0)
        return false;
    // With 1000 samples and 1 percent this is 5, so the sixth sample from either end stops that
    // end's scan.
    auto threshold = uint64_t(double(total) * percent / 200.0);
    std::size_t low = 0, high = histogram_bins - 1;
    for (uint64_t count = 0; low < histogram_bins - 1; ++low) {
        count += histogram[low];
        if (count > threshold)
            break;
    }
    for (uint64_t count = 0; high > 0; --high) {
        count += histogram[high];
        if (count > threshold)
            break;
    }
    // Two samples, 10 and 20, at 100 percent give a threshold of 1: low stops at 20 and high at
    // 10, so the window falls back to 10..20.
    bool apart = high > low;
    from = uint16_t(apart ? low : lowest);
    to = uint16_t(apart ? high : highest);
    return true;
}

bool saturated_window_ends(const uint64_t *histogram, double percent, int16_t &from, int16_t &to)
{
    uint16_t low = 0, high = 0;
    if (!saturated_window(histogram, percent, low, high))
        return true;
    if (high > 32767) {
        say(stderr, "--saturate: the window from %u to %u passes 32767, where an 8-bit window ends\n", unsigned(low),
            unsigned(high));
        return false;
    }
    // low never exceeds high, and high is at most 32767 here, so both casts keep their values.
    from = int16_t(low);
    to = int16_t(high);
    return true;
}

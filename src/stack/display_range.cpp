// SPDX-License-Identifier: MIT
#include "stack/display_range.h"

#include "convert/conversion.h"
#include "convert/saturation.h"

#include <algorithm>
#include <vector>

namespace {

// Percent, as ImageJ's Enhance Contrast.
constexpr double default_display_saturation = 0.35;

// The median step between the time points the frames' times give (with
// --dimensions, a time point's first plane), or 0.
double median_step(const Stack_Run &run)
{
    // Only the first plane of each time point is compared: with 2 channels and 3 slices, times[6]
    // - times[0], then times[12] - times[6]. A single time point gives no step.
    uint64_t per_point = planes_per_time_point(run.plan.axes);
    std::vector<double> steps;
    for (std::size_t k = per_point; k < run.times.size(); k += per_point)
        steps.push_back(run.times[k] - run.times[k - per_point]);
    if (steps.empty())
        return 0;
    std::sort(steps.begin(), steps.end());
    std::size_t half = steps.size() / 2;
    // An even count takes the mean of the middle two: steps 1, 2, 4 and 9 give 3.
    return steps.size() % 2 == 1 ? steps[half] : (steps[half - 1] + steps[half]) / 2;
}

} // namespace

Intensity_Range stack_range(const Stack_Run &run, std::size_t channel, std::size_t channels)
{
    Intensity_Range range = no_range_yet;
    for (std::size_t k = channel; k < run.frames.size(); k += channels)
        widen_range(range, run.frames[k].range);
    return range;
}

void channel_display_range(const Stack_Run &run, std::size_t channel, std::size_t channels, int32_t &min,
                           int32_t &max)
{
    uint16_t from = 0, to = 0;
    // A negative setting stands for none given, so 0 remains a usable saturation.
    double saturate = run.options.settings.saturate >= 0 ? run.options.settings.saturate : default_display_saturation;
    if (run.options.settings.bits == 16) {
        Intensity_Range range = stack_range(run, channel, channels);
        // The size is tested before the histogram is indexed. A channel without one, or whose
        // histogram yields no window, falls back to the plain range of its frames.
        bool counted = channel < run.histograms.size() &&
                       saturated_window(run.histograms[channel].get(), saturate, from, to);
        min = counted ? from : range.lowest;
        max = counted ? to : range.highest;
        return;
    }
    const Conversion_Record &window = window_of(run, channel);
    // Without windows per channel, the range is gathered from this channel's own frames, though
    // the window is shared.
    Intensity_Range range = run.channel_windows.empty() ? stack_range(run, channel, channels) : window.range;
    int32_t low = eight_bit_sample(range.lowest, window.from, window.to);
    int32_t high = eight_bit_sample(range.highest, window.from, window.to);
    // The two ends are ordered after the mapping, so min stays the smaller even if the window
    // turns the lowest sample into the higher value.
    min = std::min(low, high);
    max = std::max(low, high);
}

void display_range(Stack_Run &run, int32_t &min, int32_t &max)
{
    // Every channel with a window of its own counts, composite or not.
    std::size_t channels = std::max(display_channels(run), window_channels(run));
    bool composite = display_channels(run) > 1;
    run.channel_ranges.clear();
    // Starting from the opposite ends of the 16-bit range lets the first channel replace both
    // values.
    min = 65535;
    max = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        int32_t low = 0, high = 0;
        channel_display_range(run, c, channels, low, high);
        min = std::min(min, low);
        max = std::max(max, high);
        // The ranges go in flat, as low and high of channel 0, then of channel 1, and so on.
        if (composite)
            run.channel_ranges.insert(run.channel_ranges.end(), {double(low), double(high)});
    }
}

double series_interval(const Stack_Run &run)
{
    double interval = run.options.settings.interval;
    bool timed = run.plan.axes.timed;
    // An interval of 0 counts as not given. Times that mostly run backwards give a negative
    // median, which becomes 0.
    if (interval == 0 && timed && !run.times.empty())
        interval = std::max(0.0, median_step(run));
    return timed ? interval : 0;
}

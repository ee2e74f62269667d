// SPDX-License-Identifier: MIT
// The stack stored as an OME-Zarr store: one there judged (up to date,
// replaced only with --force, its shapes made whole again in a watch), and
// the frames converted into it.
#include "stack/stack_writer.h"

#include "many_files/option_checks.h"
#include "messages.h"
#include "stack/display_range.h"
#include "stack/experiment_axes.h"
#include "stack/frame_digest.h"
#include "stack/ome_zarr.h"
#include "stack/stack_passes.h"
#include "stack/stack_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The chain of the digests of the frames from first on, after before.
std::string chained_frames(const Stack_Run &run, std::size_t first, std::string before)
{
    for (std::size_t i = first; i < run.frames.size(); ++i)
        before = chained_digest(before, run.frames[i].digest);
    return before;
}

// A shard's note of its frames' digests: a line for each, its index and
// digest.
std::string shard_digests(const Stack_Run &run)
{
    std::string note;
    char line[48];
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
        if (run.frames[i].role != Frame_Role::stored_here)
            continue;
        std::snprintf(line, sizeof line, "%zu %016llx\n", i, static_cast<unsigned long long>(run.frames[i].digest));
        note += line;
    }
    return note;
}

// The chain of every frame's digest from every shard's note; empty where
// a frame has none (a shard of a version that noted none).
std::string shards_chain(Stack_Run &run, const std::vector<std::string> &notes)
{
    std::vector<bool> noted(run.frames.size());
    for (const std::string &note : notes) {
        std::size_t index = 0;
        unsigned long long digest = 0;
        for (const char *line = note.c_str(); std::sscanf(line, "%zu %llx", &index, &digest) == 2;) {
            if (index < run.frames.size()) {
                run.frames[index].digest = uint64_t(digest);
                noted[index] = true;
            }
            line = std::strchr(line, '\n');
            if (!line)
                break;
            ++line;
        }
    }
    bool all = std::find(noted.begin(), noted.end(), false) == noted.end();
    return all ? chained_frames(run, 0, "") : "";
}

// Whether the frames whose change times alone moved since the store was
// made from them (a chmod, a chgrp, a hard link, a backup's restore) still
// have the bytes it was made from: each is read again, and the store's
// record renewed so that the next run need not. False where they differ,
// or with failed where one could not be read.
bool same_bytes(Stack_Run &run, const Stored_Record &there, unsigned jobs, bool &failed)
{
    if (there.bytes.empty() || there.modified != store_record(run, true, Frame_Time::modified))
        return false;
    Progress &progress = run.progress;
    auto own_total = progress.total;
    auto own_bytes = progress.bytes_total;
    progress.total = run.frames.size();
    progress.bytes_total = 0;
    for (const Stack_Frame &frame : run.frames)
        progress.bytes_total += frame.stamp.size;
    failed = !run_pass(run, Stack_Pass::digest, jobs);
    progress.total = own_total;
    progress.bytes_total = own_bytes;
    if (failed || chained_frames(run, 0, "") != there.bytes)
        return false;
    run.frame_bytes = there.bytes;
    run.bytes_read_again = true;
    std::string attributes;
    const std::string &path = run.plan.path;
    std::size_t at = std::string::npos;
    const char *file = zarr_group_file(path);
    if (!run.options.dry_run && file && read_zarr_text(path, file, attributes) &&
        (at = attributes.find('"' + there.record + '"')) != std::string::npos)
        replace_zarr_text(path, file, attributes.replace(at + 1, there.record.size(), store_record(run)));
    return true;
}

// Whether a store is there already, and what becomes of it: made from these
// frames with these settings, it is up to date (true, nothing to store);
// else it is replaced only with --force, and what is no store never. False
// to go on and store. A round of a watch grows the store it judged before.
bool store_judged(Stack_Run &run, unsigned jobs)
{
    const Run_Options &options = run.options;
    if (run.plan.stored_frames > 0) {
        run.frame_bytes = run.plan.stored_bytes;
        return false;
    }
    Stored_Record there;
    Store_There what = store_there(run.plan.path.c_str(), there);
    if (what == Store_There::store && !options.dry_run)
        clear_store_leftovers(run.plan.path.c_str());
    // A store made before records named each frame from the root is judged
    // by its paths as given.
    bool same = what == Store_There::store &&
                (there.record == store_record(run) || there.record == store_record(run, false));
    run.frame_bytes = same ? there.bytes : "";
    bool failed = false;
    same = same || (what == Store_There::store && same_bytes(run, there, jobs, failed));
    if (failed)
        return true;
    if (what == Store_There::nothing)
        return false;
    const char *path = run.plan.path.c_str();
    if (what == Store_There::other) {
        std::fprintf(stderr, "%s: %s is there and is no Zarr store: nothing stored\n", options.name, path);
        run.usage_error = true;
    } else if (same && store_shapes_agree(run, path)) {
        // --verify: a damaged store of these frames is stored again.
        std::string damage = options.verify ? damaged_zarr3_shard(path, options.levels) : "";
        if (!damage.empty()) {
            std::fprintf(stderr, "%s: %s; stored again\n", options.name, damage.c_str());
            return false;
        }
        run.up_to_date = true;
    } else if (same && options.watch) {
        // A watch killed while it grew the store, its record written last:
        // what the record names is there, the shapes are made so again.
        run.grown_again = true;
        for (Stack_Frame &frame : run.frames)
            frame.role = Frame_Role::in_store;
        run.progress.total = run.progress.bytes_total = 0;
        return false;
    } else if (!options.force) {
        std::fprintf(stderr, "%s: %s is a store of other frames or settings: --force replaces it\n", options.name,
                     path);
        run.usage_error = true;
    } else {
        return false;
    }
    return true;
}

bool shared_store(const Stack_Run &run)
{
    return run.options.shards > 0;
}

bool grown_store(const Stack_Run &run)
{
    return run.plan.stored_frames > 0 || run.grown_again;
}

// Drops the store being built after a failure; a store grown in place, or
// the folder shards share, is kept (a grown store's new chunks lie outside
// its shape, unseen; the shards' folder waits for the others, and for this
// shard run again).
void discard_store(Stack_Run &run)
{
    if (!shared_store(run) && !grown_store(run))
        discard_zarr_store(run.store);
}

// The tiles asked for fit the plane, and a chunk what its codec holds:
// else a usage error.
bool store_chunks_fit(Stack_Run &run, const Zarr_Store &store)
{
    const Output_Settings &settings = run.options.settings;
    std::string plane = std::to_string(run.height) + "x" + std::to_string(run.width);
    std::string why;
    if (settings.chunk_height > uint32_t(run.height) || settings.chunk_width > uint32_t(run.width))
        why = "--chunk " + std::to_string(settings.chunk_height) + "x" + std::to_string(settings.chunk_width) +
              " is larger than a plane, of " + plane + " (HxW)";
    uint32_t height = store.tiles.height > 0 ? store.tiles.height : uint32_t(run.height);
    uint32_t width = store.tiles.width > 0 ? store.tiles.width : uint32_t(run.width);
    uint64_t chunk = uint64_t(height) * width * (store.bits == 16 ? 2 : 1);
    std::size_t largest = zarr_largest_chunk(store);
    if (why.empty() && largest > 0 && chunk > largest)
        why = "--compress blosc holds chunks of at most " + std::to_string(largest) + " bytes: a plane of " + plane +
              " (HxW) needs --chunk";
    if (why.empty())
        return true;
    say_usage_error(run.options.name, "%s", why.c_str());
    run.usage_error = true;
    return false;
}

bool plan_store(Stack_Run &run, const Output_Settings &settings, unsigned, Message_Log &, bool &)
{
    const Run_Options &options = run.options;
    Zarr_Store &store = run.store;
    store.width = run.width;
    store.height = run.height;
    store.bits = settings.bits;
    store.levels = options.levels;
    store.compression = store_compression(settings);
    store.tiles = store_tiles(settings, run.width, run.height);
    if (!store_chunks_fit(run, store))
        return false;
    for (const Named_Axis &axis : present_axes(run.plan.axes)) {
        store.outer.push_back(axis.size);
        store.axis_names += axis.name;
    }
    store.axis_names += "yx";
    store.zarr3 = settings.ngff_05;
    store.shard_span = shard_span(settings, store.outer);
    uint64_t planes = 1;
    for (std::size_t axis = 1; axis < store.outer.size(); ++axis)
        planes *= store.outer[axis];
    store.first_new = run.plan.stored_frames / planes;
    run.parts.emplace_back();
    run.parts.back().path = run.plan.path;
    run.parts.back().count = uint32_t(run.frames.size());
    if (zarr_levels_fit(run.width, run.height, options.levels))
        return true;
    say(stderr, "%s : file not stored: a plane of %d x %d has no %u levels.\n", run.plan.path.c_str(), run.width,
        run.height, options.levels);
    return false;
}

bool open_store(Stack_Run &run)
{
    const char *path = run.plan.path.c_str();
    run.record = store_record(run);
    run.digests = true;
    if (grown_store(run)) {
        open_grown_zarr_store(path, run.store);
        return true;
    }
    // Shards build one store in a folder named from what it is made of;
    // a failed shard leaves it for the others, and for its run again.
    return shared_store(run) ? open_shared_zarr_store(path, run.record.substr(0, 16), run.store)
                             : open_zarr_store(path, run.store);
}

bool finish_store(Stack_Run &run, const Output_Settings &settings)
{
    const Run_Options &options = run.options;
    const char *path = run.plan.path.c_str();
    Zarr_Store &store = run.store;
    bool shared = shared_store(run);
    // Each named channel's display window, as a composite's in ImageJ;
    // with shards, which each see their own frames only (and must all
    // write the same metadata), and in a watch, whose frames come one by
    // one, the range a Kavio frame's 14-bit intensities have at 16 bits,
    // the whole range at 8.
    std::size_t channels = run.plan.axes.channel_names.size();
    run.channel_ranges.clear();
    for (std::size_t c = 0; c < channels; ++c) {
        int32_t low = 0, high = settings.bits == 16 ? kavio_intensity_top : 255;
        if (!shared && !options.watch)
            channel_display_range(run, c, channels, low, high);
        run.channel_ranges.insert(run.channel_ranges.end(), {double(low), double(high)});
    }
    // The chain goes on from the frames the store holds, where its record
    // kept theirs; a shard's frames are chained once every shard is done.
    bool known = !grown_store(run) || !run.frame_bytes.empty();
    std::size_t held = run.grown_again ? run.frames.size() : run.plan.stored_frames;
    run.frame_bytes = known && !shared ? chained_frames(run, held, run.frame_bytes) : "";
    double interval = series_interval(run);
    std::string attributes = ome_zarr_attributes(run, interval, run.record);
    Input_Check no_input; // an interrupted run stores nothing
    bool stored;
    if (grown_store(run)) {
        stored = may_store(&no_input) && grow_zarr_store(path, store, attributes);
    } else if (shared) {
        std::vector<std::string> notes;
        std::string mark = '"' + run.record + '"';
        stored = may_store(&no_input) && note_shard_done(path, store, attributes, options.shard, options.shards,
                                                         shard_digests(run), mark, notes, run.store_complete);
        if (stored && !notes.empty()) {
            run.frame_bytes = shards_chain(run, notes);
            stored = place_shared_zarr_store(path, store, ome_zarr_attributes(run, interval, run.record), mark);
            run.store_complete = stored;
        }
    } else {
        stored = finish_zarr_store(path, store, attributes, Store_Check{may_store, &no_input});
    }
    run.parts.back().bytes = store.bytes;
    if (shared)
        run.parts.back().path = run.store_complete ? run.plan.path : store.building;
    return stored;
}

// Each chunk is a file of its own, compressed by its worker: compressed,
// every processor pays, as for a compressed stack (bench/run zarr).
unsigned store_writers(const Output_Settings &settings, unsigned processors)
{
    return settings.blosc ? processors : stack_writers_that_pay(settings.compression, processors);
}

uint64_t store_memory(const Output_Settings &, uint64_t frame_size)
{
    return zarr_writer_memory(frame_size);
}

std::size_t store_work_size(const Stack_Run &run)
{
    return zarr_work_size(run.store);
}

int write_store_plane(Stack_Run &run, uint32_t index, const Sample_Rows &rows, Plane_Work &work)
{
    std::vector<uint64_t> at = present_coordinates(run.plan.axes, index);
    return write_zarr_plane(run.store, at.data(), rows, work.buffer.get(), work.coder);
}

// Each plane is a file of its own: none waits for another.
void give_up_nothing(Stack_Run &) {}

// Every reader of OME-Zarr opens the store as it is: nothing to say.
void no_notes(const Stack_Run &) {}

} // namespace

const Stack_Writer zarr_store_writer = {store_writers,   store_memory,      store_judged,    plan_store,
                                        open_store,      store_work_size,   write_store_plane, give_up_nothing,
                                        finish_store,    discard_store,     no_notes};

// SPDX-License-Identifier: MIT
// An image stored as a Zarr group of arrays (format 2, or format 3 with
// its chunks in shards), one for each resolution ("0" the image, then each level binned 2 x 2 from the one
// above), every chunk one plane or one tile of it: its samples
// little-endian, raw, as a zlib stream or as a Blosc buffer. The store is built in a hidden folder beside its path,
// each file complete before it has its name, and put in place whole once
// complete: until then an old store there is untouched, and a failure
// leaves it so.
#pragma once

#include "coders/blosc_coder.h"
#include "coders/zlib_coder.h"
#include "image_rows.h"
#include "json/json.h"
#include "platform/folder.h"

#include "platform/output_file.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

// A chunk's compression: none, one zlib stream at a level of
// coders/zlib_coder.h, or one Blosc buffer.
enum class Chunk_Codec { none, zlib, blosc };

struct Chunk_Compression {
    Chunk_Codec codec = Chunk_Codec::none;
    int level = huffman_level; // zlib's
    Blosc_Compression blosc;
};

// A level's chunks: tile_height x tile_width of a plane (edge tiles
// padded with 0, as Zarr has them), or where a level is smaller, the
// level's plane; 0 x 0: the whole plane at every level.
struct Chunk_Tiles {
    uint32_t height = 0, width = 0;
};

// The planes a shard holds by default: whole time points of at most
// 1000 (a day of a 2048² camera at 10 frames a second, 4 levels: 3456
// shards).
constexpr uint32_t default_shard_planes = 1000;

// One shard of a Zarr 3 array: each inner chunk written where the shard's
// end was when it came (with its CRC-32C behind it), the index of their
// places (and its CRC-32C) behind the last, then the file put in place.
struct Zarr_Shard {
    std::mutex lock;
    Output_File file;
    bool opened = false;
    uint64_t end = 0;
    uint64_t left = 0;           // inner chunks still to come
    std::vector<uint64_t> index; // an offset and a size for each inner chunk, in C order
};

struct Zarr_Store {
    // Asked for before opening.
    int32_t width = 0, height = 0, bits = 16;
    std::vector<uint64_t> outer; // the sizes of the axes before y and x
    uint32_t levels = 1;
    Chunk_Compression compression;
    Chunk_Tiles tiles;
    // Zarr 3 (NGFF 0.5): the chunks in shards, each of shard_span of the
    // first outer axis (time, where there is time) and all of the others.
    bool zarr3 = false;
    std::string axis_names; // each axis' name, y and x last (Zarr 3's dimension_names)
    uint32_t shard_span = 0;
    // Grown in place: the first index of the first outer axis this run
    // stores (the shards there hold those before).
    uint64_t first_new = 0;
    std::vector<std::unique_ptr<Zarr_Shard>> shards; // each level's, in time
    // The hidden folder it is built in, while it is, and the bytes of the
    // chunks stored so far.
    std::string building;
    Held_Folder held;
    std::atomic<uint64_t> bytes{0};
};

// Whether a plane of width x height has that many resolutions, the last at
// least 1 x 1.
bool zarr_levels_fit(int32_t width, int32_t height, uint32_t levels);

// The tiles a store of planes of width x height has where none were
// asked for: the whole plane up to 2048 x 2048 samples (one chunk, about
// 8 MB, a viewer's to fetch in one), 1024 x 1024 tiles beyond.
Chunk_Tiles default_zarr_tiles(int32_t width, int32_t height);

// The largest chunk, in bytes, that store's compression takes; 0: any.
std::size_t zarr_largest_chunk(const Zarr_Store &store);

// The zlib level the metadata names for the compression: zlib's own levels
// go to 9, and our coder's streams are of the kind of zlib's fastest.
int zarr_zlib_level(const Chunk_Compression &compression);

// A metadata file of the store at path (".zattrs", "0/.zarray"), parsed
// whoever wrote it; false where it cannot be read or holds no JSON.
bool read_zarr_metadata(const std::string &path, const char *name, Json_Value &value);

// The file of the store at path that holds its group's attributes:
// ".zattrs" in Zarr 2 (a .zgroup there), "zarr.json" in Zarr 3 (a group's);
// null where there is no group.
const char *zarr_group_file(const std::string &path);

// The group's attributes of the store at path, in either format; false
// where they cannot be read.
bool read_zarr_attributes(const std::string &path, Json_Value &attributes);

// ... its text, as it is; and put in place anew, whole or not at all.
bool read_zarr_text(const std::string &path, const char *name, std::string &text);
bool replace_zarr_text(const std::string &path, const char *name, const std::string &text);

// The shape of level's array as its metadata gives it (.zarray, or
// zarr.json), outermost first; empty where that cannot be read.
std::vector<uint64_t> zarr_array_shape(const std::string &path, uint32_t level);

// Reads back every shard of levels levels of the Zarr 3 store at path:
// its index and each of its inner chunks against their CRC-32C. Empty
// where all agree (a shard not there holds nothing to check); else the
// first that does not, as "FILE : damaged (...)".
std::string damaged_zarr3_shard(const std::string &path, uint32_t levels);

// Opens a new store for path, in its hidden folder. False after "path :
// message".
bool open_zarr_store(const char *path, Zarr_Store &store);

// The bytes of a writer's own buffer for write_zarr_plane; at most
// zarr_writer_memory of a frame of frame_size bytes, before the store is
// planned.
std::size_t zarr_work_size(const Zarr_Store &store);
uint64_t zarr_writer_memory(uint64_t frame_size);

// Stores a plane at its outer coordinates at (one for each axis of outer)
// in every level, with the writer's own buffer and, compressed, its own
// coder (opened at the store's level); several threads may store different
// planes at once. 0, or the system's error (ENOMEM where the coder is
// none of the store's level).
int write_zarr_plane(Zarr_Store &store, const uint64_t *at, const Sample_Rows &rows, unsigned char *work,
                     const Zlib_Coder &coder);

// Writes the group's metadata (.zgroup, .zattrs with attributes, a JSON
// object, and each level's .zarray; in Zarr 3, the group's zarr.json with
// attributes for its "attributes", and each level's), then puts the store in place over
// what is at path, once check agrees. True once stored; else "path : file
// not stored." has been said, the new store is dropped and the old one
// kept.
bool finish_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes, Store_Check check = {});

// Takes away what a shard that put the store at path in place may have
// left inside it, killed before it was done: the store it replaced, and the
// shards' marks.
void clear_store_leftovers(const char *path);

// Drops an unfinished store; an old store at its path is kept.
void discard_zarr_store(Zarr_Store &store);

// Opens the store at path to be grown where it is.
void open_grown_zarr_store(const char *path, Zarr_Store &store);

// A store grown in place (its building path itself), new planes' chunks
// written: once they are on the disk, the metadata (each file replaced
// whole), so that a reader never finds a chunk missing inside the shape.
// False after "path : file not stored."
bool grow_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes);

// For one of several runs (shards, on many nodes at once) that each store
// their own planes into one store: opens the folder all of them build it
// in, beside path, named from what the store is made of (name: the same
// for every shard), made by the first that comes. False after "path :
// message".
bool open_shared_zarr_store(const char *path, const std::string &name, Zarr_Store &store);

// Writes the metadata as finish_zarr_store does (every shard the same
// bytes), then notes shard of shards done, with a note of the caller's
// own. notes gets every shard's, in order, where every shard is done now;
// placed says whether another has put the store in place already (its
// attributes holding mark). False after "path : file not stored." where a
// write failed (the folder is kept for the others, and for this shard run
// again).
bool note_shard_done(const char *path, Zarr_Store &store, const std::string &attributes, unsigned shard,
                     unsigned shards, const std::string &note, const std::string &mark,
                     std::vector<std::string> &notes, bool &placed);

// Every shard done: the attributes as they are now (every shard that finds
// them all done the same bytes), then the store in place over what is at
// path (two that find it at once: one of them, the other the attributes
// there holding mark). False after "path : file not stored.".
bool place_shared_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes,
                             const std::string &mark);

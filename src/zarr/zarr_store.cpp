// SPDX-License-Identifier: MIT
#include "zarr/zarr_store.h"

#include "byte_order.h"
#include "coders/crc32c.h"
#include "coders/zlib_coder.h"
#include "json/json_writer.h"
#include "messages.h"
#include "platform/folder.h"
#include "platform/hidden_name.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "zarr/binning.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Zarr 3's crc32c codec: 4 bytes, little-endian, behind what they check.
constexpr std::size_t crc_size = 4;

void put_crc(unsigned char *data, std::size_t size)
{
    uint32_t crc = crc32c(data, size);
    for (std::size_t b = 0; b < crc_size; ++b)
        data[size + b] = static_cast<unsigned char>(crc >> (8 * b));
}

uint32_t read_crc(const unsigned char *data)
{
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

bool not_stored(const char *path, const char *message, int error = 0)
{
    say(stderr, "%s : %s\n", path, message);
    note_reason(error);
    return false;
}

uint32_t level_width(const Zarr_Store &store, uint32_t level)
{
    return uint32_t(store.width) >> level;
}

uint32_t level_height(const Zarr_Store &store, uint32_t level)
{
    return uint32_t(store.height) >> level;
}

std::size_t sample_bytes(const Zarr_Store &store)
{
    return store.bits == 16 ? 2 : 1;
}

std::size_t plane_samples(const Zarr_Store &store)
{
    return std::size_t(store.width) * std::size_t(store.height);
}

// A chunk's height and width at level.
uint32_t chunk_height(const Zarr_Store &store, uint32_t level)
{
    uint32_t height = level_height(store, level);
    return store.tiles.height > 0 ? std::min(store.tiles.height, height) : height;
}

uint32_t chunk_width(const Zarr_Store &store, uint32_t level)
{
    uint32_t width = level_width(store, level);
    return store.tiles.width > 0 ? std::min(store.tiles.width, width) : width;
}

// The bytes of a chunk of level 0, the largest.
std::size_t chunk_bytes(const Zarr_Store &store)
{
    return std::size_t(chunk_height(store, 0)) * chunk_width(store, 0) * sample_bytes(store);
}

std::size_t packed_room(const Zarr_Store &store)
{
    std::size_t bytes = chunk_bytes(store);
    // In Zarr 3, gzip's header and trailer, and each chunk's CRC-32C.
    std::size_t more = store.zarr3 ? crc_size + (store.compression.codec == Chunk_Codec::zlib ? gzip_extra : 0) : 0;
    switch (store.compression.codec) {
    case Chunk_Codec::zlib:
        return zlib_room(store.compression.level, bytes) + more;
    case Chunk_Codec::blosc:
        return blosc_room(bytes) + more;
    case Chunk_Codec::none:
        break;
    }
    return more;
}

// The tiles of a level's plane, down and across.
uint32_t tile_rows(const Zarr_Store &store, uint32_t level)
{
    return (level_height(store, level) + chunk_height(store, level) - 1) / chunk_height(store, level);
}

uint32_t tile_columns(const Zarr_Store &store, uint32_t level)
{
    return (level_width(store, level) + chunk_width(store, level) - 1) / chunk_width(store, level);
}

// A shard's size along each outer axis: all of each, but shard_span of
// the first, however much of it the array has (the shards' shape stays as
// a watch grows the array).
std::vector<uint64_t> shard_outer(const Zarr_Store &store)
{
    std::vector<uint64_t> sizes = store.outer;
    if (!sizes.empty())
        sizes[0] = store.shard_span;
    return sizes;
}

uint64_t shards_per_level(const Zarr_Store &store)
{
    uint64_t span = shard_outer(store).empty() ? 1 : shard_outer(store)[0];
    return store.outer.empty() ? 1 : (store.outer[0] + span - 1) / span;
}

// The inner chunks of a shard, and of those the ones shard k of a level
// holds (the last may hold less of the first axis).
uint64_t shard_slots(const Zarr_Store &store, uint32_t level)
{
    uint64_t slots = uint64_t(tile_rows(store, level)) * tile_columns(store, level);
    for (uint64_t size : shard_outer(store))
        slots *= size;
    return slots;
}

// The inner chunks this run puts into shard k of a level: those of its
// part of the first axis from first_new on.
uint64_t shard_coming(const Zarr_Store &store, uint32_t level, uint64_t k)
{
    uint64_t slots = shard_slots(store, level);
    if (store.outer.empty())
        return slots;
    uint64_t span = shard_outer(store)[0];
    uint64_t first = std::max(store.first_new, k * span), end = std::min(store.outer[0], (k + 1) * span);
    return end > first ? slots / span * (end - first) : 0;
}

// A shard an earlier run of a grown store left at key, holding the start
// of this one's part of the first axis: its chunks copied into the new
// shard as they lie (the index taken over, each chunk of this run then
// put behind them), so that the old file stays whole until the new one
// replaces it. 0, or the system's error (EIO where it is damaged).
int take_over_shard(const std::string &key, uint64_t slots, Zarr_Shard &shard)
{
    std::vector<unsigned char> piece(std::size_t(1) << 18);
    Input_File file;
    if (!open_input_file(key.c_str(), file))
        return errno == ENOENT ? 0 : (errno ? errno : EIO);
    uint64_t index_size = 16 * slots + crc_size;
    std::vector<unsigned char> index(index_size);
    int error = 0;
    if (file.stamp.size < index_size ||
        read_input_at(file, index.data(), index.size(), file.stamp.size - index_size) != index.size() ||
        crc32c(index.data(), index.size() - crc_size) != read_crc(&index[index.size() - crc_size]))
        error = EIO;
    uint64_t end = file.stamp.size - index_size;
    for (uint64_t at = 0; error == 0 && at < end; at += piece.size()) {
        std::size_t count = std::size_t(std::min<uint64_t>(piece.size(), end - at));
        if (read_input_at(file, piece.data(), count, at) != count ||
            !write_output_file(shard.file, piece.data(), count, at))
            error = errno ? errno : EIO;
    }
    close_input_file(file);
    for (uint64_t i = 0; error == 0 && i < 2 * slots; ++i)
        shard.index[i] = read_u64le(&index[8 * i]);
    shard.end = error == 0 ? end : 0;
    return error;
}

// A file of the store, complete before it has its name.
int put_file(const std::string &path, const unsigned char *data, std::size_t size)
{
    Output_File file;
    if (!open_output_file(path.c_str(), file))
        return errno ? errno : EIO;
    if (size > 0 && !write_output_file(file, data, size, 0)) {
        int error = errno ? errno : EIO;
        discard_output_file(file);
        return error;
    }
    return commit_output_file(file) ? 0 : (errno ? errno : EIO);
}

int put_text(Zarr_Store &store, const std::string &name, const std::string &text)
{
    store.bytes += text.size();
    return put_file(store.building + "/" + name, reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

std::string array_metadata(const Zarr_Store &store, uint32_t level)
{
    std::vector<uint64_t> shape = store.outer, chunks(store.outer.size(), 1);
    shape.insert(shape.end(), {level_height(store, level), level_width(store, level)});
    chunks.insert(chunks.end(), {chunk_height(store, level), chunk_width(store, level)});
    Json_Object array(Json_Layout::indented);
    add_json(array, "chunks", json_numbers(chunks));
    const Chunk_Compression &compression = store.compression;
    Json_Object compressor(Json_Layout::spaced);
    if (compression.codec == Chunk_Codec::zlib) {
        add_text(compressor, "id", "zlib");
        add_number(compressor, "level", zarr_zlib_level(compression));
    } else if (compression.codec == Chunk_Codec::blosc) {
        // As numcodecs writes it.
        add_text(compressor, "id", "blosc");
        add_text(compressor, "cname", blosc_name_text(compression.blosc.name));
        add_number(compressor, "clevel", compression.blosc.level);
        add_number(compressor, "shuffle", store.bits == 16 ? 1 : 0);
        add_number(compressor, "blocksize", double(blosc_block_bytes));
    }
    if (compression.codec == Chunk_Codec::none)
        add_null(array, "compressor");
    else
        add_json(array, "compressor", end_object(compressor));
    add_text(array, "dimension_separator", "/");
    add_text(array, "dtype", store.bits == 16 ? "<u2" : "|u1");
    add_number(array, "fill_value", 0);
    add_null(array, "filters");
    add_text(array, "order", "C");
    add_json(array, "shape", json_numbers(shape));
    add_number(array, "zarr_format", 2);
    return end_line(array);
}

// A level's zarr.json in Zarr 3: the array in shards of whole time points
// (or of everything), each inner chunk a plane's tile as in Zarr 2, its
// bytes little-endian, compressed where asked, and its CRC-32C behind.
std::string array_metadata_v3(const Zarr_Store &store, uint32_t level)
{
    const Json_Layout spaced = Json_Layout::spaced;
    std::vector<uint64_t> shape = store.outer, shard = shard_outer(store), inner(store.outer.size(), 1);
    shape.insert(shape.end(), {level_height(store, level), level_width(store, level)});
    uint64_t rows = chunk_height(store, level), columns = chunk_width(store, level);
    shard.insert(shard.end(), {rows * tile_rows(store, level), columns * tile_columns(store, level)});
    inner.insert(inner.end(), {rows, columns});
    auto named = [&](const char *name, const std::string &configuration) {
        Json_Object codec(spaced);
        add_text(codec, "name", name);
        if (!configuration.empty())
            add_json(codec, "configuration", configuration);
        return end_object(codec);
    };
    Json_Object little(spaced);
    add_text(little, "endian", "little");
    std::string bytes = named("bytes", end_object(little)), crc = named("crc32c", "");
    Json_Object codecs = json_array(), index = json_array();
    add_json_item(codecs, bytes);
    const Chunk_Compression &compression = store.compression;
    Json_Object configuration(spaced);
    if (compression.codec == Chunk_Codec::zlib) {
        add_number(configuration, "level", zarr_zlib_level(compression));
        add_json_item(codecs, named("gzip", end_object(configuration)));
    } else if (compression.codec == Chunk_Codec::blosc) {
        add_text(configuration, "cname", blosc_name_text(compression.blosc.name));
        add_number(configuration, "clevel", compression.blosc.level);
        add_text(configuration, "shuffle", store.bits == 16 ? "shuffle" : "noshuffle");
        add_number(configuration, "typesize", double(sample_bytes(store)));
        add_number(configuration, "blocksize", double(blosc_block_bytes));
        add_json_item(codecs, named("blosc", end_object(configuration)));
    }
    add_json_item(codecs, crc);
    add_json_item(index, bytes);
    add_json_item(index, crc);
    Json_Object sharding(spaced);
    add_json(sharding, "chunk_shape", json_numbers(inner));
    add_json(sharding, "codecs", end_object(codecs));
    add_json(sharding, "index_codecs", end_object(index));
    add_text(sharding, "index_location", "end");
    Json_Object grid(spaced), regular(spaced), keys(spaced), separator(spaced), outer = json_array();
    add_json(regular, "chunk_shape", json_numbers(shard));
    add_text(grid, "name", "regular");
    add_json(grid, "configuration", end_object(regular));
    add_text(separator, "separator", "/");
    add_text(keys, "name", "default");
    add_json(keys, "configuration", end_object(separator));
    add_json_item(outer, named("sharding_indexed", end_object(sharding)));
    Json_Object names = json_array();
    for (char name : store.axis_names)
        add_text_item(names, std::string(1, name));
    Json_Object array(Json_Layout::indented);
    add_number(array, "zarr_format", 3);
    add_text(array, "node_type", "array");
    add_json(array, "shape", json_numbers(shape));
    add_text(array, "data_type", store.bits == 16 ? "uint16" : "uint8");
    add_json(array, "chunk_grid", end_object(grid));
    add_json(array, "chunk_key_encoding", end_object(keys));
    add_number(array, "fill_value", 0);
    add_json(array, "codecs", end_object(outer));
    add_json(array, "dimension_names", end_object(names));
    return end_line(array);
}

// Puts an inner chunk of a plane at at (tile row, column) into its
// shard: where the shard's end is, the index noting it; the last of a
// shard to come writes the index behind them all and puts the shard in
// place.
int put_inner_chunk(Zarr_Store &store, uint32_t level, const uint64_t *at, uint32_t row, uint32_t column,
                    const unsigned char *data, std::size_t size)
{
    std::vector<uint64_t> sizes = shard_outer(store);
    uint64_t k = sizes.empty() ? 0 : at[0] / sizes[0], slot = 0;
    for (std::size_t axis = 0; axis < sizes.size(); ++axis)
        slot = slot * sizes[axis] + (axis == 0 ? at[0] % sizes[0] : at[axis]);
    slot = (slot * tile_rows(store, level) + row) * tile_columns(store, level) + column;
    Zarr_Shard &shard = *store.shards[std::size_t(level * shards_per_level(store) + k)];
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        if (!shard.opened) {
            // The shard's key: k along the first axis, 0 along every other
            // (y and x among them, x the file's name).
            std::string folder = store.building + "/" + std::to_string(level) + "/c/" + std::to_string(k);
            for (std::size_t axis = 1; axis < store.outer.size() + 1; ++axis)
                folder += "/0";
            if (!make_folders(folder.c_str()) || !open_output_file((folder + "/0").c_str(), shard.file))
                return errno ? errno : EIO;
            shard.opened = true;
            shard.index.assign(2 * shard_slots(store, level), ~uint64_t(0));
            shard.left = shard_coming(store, level, k);
            // Grown: what an earlier run left in the shard goes on in it.
            int error = store.first_new > k * sizes[0] ? take_over_shard(folder + "/0", shard_slots(store, level), shard)
                                                       : 0;
            if (error != 0)
                return error;
        }
        offset = shard.end;
        shard.end += size;
        shard.index[2 * slot] = offset;
        shard.index[2 * slot + 1] = size;
    }
    if (!write_output_file(shard.file, data, size, offset))
        return errno ? errno : EIO;
    std::lock_guard<std::mutex> hold(shard.lock);
    if (--shard.left > 0)
        return 0;
    std::vector<unsigned char> index(8 * shard.index.size() + crc_size);
    for (std::size_t i = 0; i < shard.index.size(); ++i)
        for (int b = 0; b < 8; ++b)
            index[8 * i + std::size_t(b)] = static_cast<unsigned char>(shard.index[i] >> (8 * b));
    put_crc(index.data(), index.size() - crc_size);
    store.bytes += index.size();
    if (!write_output_file(shard.file, index.data(), index.size(), shard.end) || !commit_output_file(shard.file))
        return errno ? errno : EIO;
    shard.opened = false;
    return 0;
}

// The record of each shard of every level, none open yet.
void make_shards(Zarr_Store &store)
{
    store.shards.clear();
    for (std::size_t k = 0; store.zarr3 && k < store.levels * shards_per_level(store); ++k)
        store.shards.push_back(std::make_unique<Zarr_Shard>());
}

// A chunk's bytes, compressed where asked: their size, 0 where the coder
// failed.
std::size_t pack_chunk(const Zarr_Store &store, const Zlib_Coder &coder, const unsigned char *bytes,
                       std::size_t size, unsigned char *packed)
{
    switch (store.compression.codec) {
    case Chunk_Codec::zlib:
        return store.zarr3 ? gzip_member(coder, bytes, size, packed, packed_room(store) - crc_size)
                           : zlib_stream(coder, bytes, size, packed, packed_room(store));
    case Chunk_Codec::blosc:
        return blosc_buffer(store.compression.blosc, sample_bytes(store), bytes, size, packed,
                            packed_room(store) - (store.zarr3 ? crc_size : 0));
    case Chunk_Codec::none:
        break;
    }
    return size;
}

// One level's chunks of a plane, tile by tile: their samples as bytes
// (0 past the plane's edge), compressed where asked, each stored under
// its key.
int put_chunks(Zarr_Store &store, uint32_t level, const uint64_t *at, const uint16_t *samples,
               unsigned char *bytes, unsigned char *packed, const Zlib_Coder &coder)
{
    uint32_t width = level_width(store, level), height = level_height(store, level);
    uint32_t tile_width = chunk_width(store, level), tile_height = chunk_height(store, level);
    std::size_t size = std::size_t(tile_width) * tile_height * sample_bytes(store);
    std::string plane = store.building + "/" + std::to_string(level);
    for (std::size_t axis = 0; axis < store.outer.size(); ++axis)
        plane += "/" + std::to_string(at[axis]);
    for (uint32_t top = 0; top < height; top += tile_height) {
        std::string row_folder = plane + "/" + std::to_string(top / tile_height);
        if (!store.zarr3 && !make_folders(row_folder.c_str()))
            return errno ? errno : EIO;
        for (uint32_t left = 0; left < width; left += tile_width) {
            uint32_t rows = std::min(tile_height, height - top), columns = std::min(tile_width, width - left);
            if (rows < tile_height || columns < tile_width)
                std::memset(bytes, 0, size);
            for (uint32_t y = 0; y < rows; ++y) {
                const uint16_t *in = samples + std::size_t(top + y) * width + left;
                unsigned char *out = bytes + std::size_t(y) * tile_width * sample_bytes(store);
                for (uint32_t x = 0; x < columns; ++x) {
                    if (store.bits == 16) {
                        out[2 * x] = static_cast<unsigned char>(in[x]);
                        out[2 * x + 1] = static_cast<unsigned char>(in[x] >> 8);
                    } else {
                        out[x] = static_cast<unsigned char>(in[x]);
                    }
                }
            }
            std::size_t packed_size = pack_chunk(store, coder, bytes, size, packed);
            if (packed_size == 0)
                return ENOMEM;
            unsigned char *data = store.compression.codec == Chunk_Codec::none ? bytes : packed;
            if (store.zarr3) {
                put_crc(data, packed_size);
                packed_size += crc_size;
            }
            store.bytes += packed_size;
            int error = store.zarr3 ? put_inner_chunk(store, level, at, top / tile_height, left / tile_width, data,
                                                      packed_size)
                                    : put_file(row_folder + "/" + std::to_string(left / tile_width), data, packed_size);
            if (error != 0)
                return error;
        }
    }
    return 0;
}

// The group's metadata: .zgroup, each level's .zarray, then .zattrs,
// whose record of what the store holds comes last: a store grown in place
// and killed on the way has every level's shape at least what its record
// names.
int put_metadata(Zarr_Store &store, const std::string &attributes)
{
    int error = 0;
    if (!store.zarr3) {
        Json_Object group(Json_Layout::indented);
        add_number(group, "zarr_format", 2);
        error = put_text(store, ".zgroup", end_line(group));
    }
    const char *name = store.zarr3 ? "/zarr.json" : "/.zarray";
    for (uint32_t level = 0; level < store.levels && error == 0; ++level) {
        std::string folder = store.building + "/" + std::to_string(level);
        error = make_folders(folder.c_str())
                    ? put_text(store, std::to_string(level) + name,
                               store.zarr3 ? array_metadata_v3(store, level) : array_metadata(store, level))
                    : (errno ? errno : EIO);
    }
    return error ? error : put_text(store, store.zarr3 ? "zarr.json" : ".zattrs", attributes);
}

// The store's path without separators at its end, and where its own name
// begins in it: / and, on Windows, \\ separate.
std::string store_target(const char *path, std::size_t &name_at)
{
    std::string target = path;
    while (target.size() > 1 && is_path_separator(target.back()))
        target.pop_back();
    name_at = target.size();
    while (name_at > 0 && !is_path_separator(target[name_at - 1]))
        --name_at;
    return target;
}

// Where the shards note themselves done, in the folder they build the store
// in; where the store it replaces goes, there, on the way out.
constexpr char shards_done[] = ".shards-done";
constexpr char replaced_store[] = ".old";

} // namespace

bool read_zarr_text(const std::string &path, const char *name, std::string &text)
{
    Input_File file;
    if (!open_input_file((path + "/" + name).c_str(), file))
        return false;
    // Metadata of a few KB; more is no store's of ours.
    text.assign(std::size_t(std::min<uint64_t>(file.stamp.size, uint64_t(1) << 24)), '\0');
    text.resize(read_input_at(file, reinterpret_cast<unsigned char *>(&text[0]), text.size(), 0));
    close_input_file(file);
    return true;
}

bool read_zarr_metadata(const std::string &path, const char *name, Json_Value &value)
{
    std::string text;
    return read_zarr_text(path, name, text) && parse_json(text, value);
}

const char *zarr_group_file(const std::string &path)
{
    File_Stamp stamp;
    if (stamp_path((path + "/.zgroup").c_str(), stamp))
        return ".zattrs";
    Json_Value group;
    const Json_Value *kind = read_zarr_metadata(path, "zarr.json", group) ? json_member(group, "node_type") : nullptr;
    return kind && kind->kind == Json_Value::Kind::string && kind->text == "group" ? "zarr.json" : nullptr;
}

bool read_zarr_attributes(const std::string &path, Json_Value &attributes)
{
    const char *name = zarr_group_file(path);
    if (!name || !read_zarr_metadata(path, name, attributes))
        return false;
    if (std::strcmp(name, "zarr.json") != 0)
        return true;
    const Json_Value *inside = json_member(attributes, "attributes");
    if (!inside)
        return false;
    Json_Value copy = *inside;
    attributes = std::move(copy);
    return true;
}

namespace {

// Whether the store at path is the one whose attributes hold mark.
bool placed_already(const char *path, const std::string &mark)
{
    std::string text;
    const char *name = zarr_group_file(path);
    return name && read_zarr_text(path, name, text) && text.find(mark) != std::string::npos;
}

} // namespace

bool replace_zarr_text(const std::string &path, const char *name, const std::string &text)
{
    return put_file(path + "/" + name, reinterpret_cast<const unsigned char *>(text.data()), text.size()) == 0;
}

namespace {

// The whole numbers, from least up, of an array at key of value; empty
// where there is none.
std::vector<uint64_t> json_sizes(const Json_Value *value, const char *key, double least = 1)
{
    const Json_Value *sizes = value ? json_member(*value, key) : nullptr;
    std::vector<uint64_t> found;
    for (std::size_t i = 0; sizes && sizes->kind == Json_Value::Kind::array && i < sizes->values.size(); ++i) {
        const Json_Value &size = sizes->values[i];
        if (size.kind != Json_Value::Kind::number || !(size.number >= least && size.number < 9.007199254740992e15))
            return {};
        found.push_back(uint64_t(size.number));
    }
    return found;
}

} // namespace

std::vector<uint64_t> zarr_array_shape(const std::string &path, uint32_t level)
{
    Json_Value metadata;
    if (!read_zarr_metadata(path, (std::to_string(level) + "/.zarray").c_str(), metadata) &&
        !read_zarr_metadata(path, (std::to_string(level) + "/zarr.json").c_str(), metadata))
        return {};
    return json_sizes(&metadata, "shape", 0);
}

namespace {

// One shard file checked: its index, then each chunk it names. Empty, or
// what is damaged.
std::string damaged_shard(const std::string &file_path, uint64_t slots)
{
    Input_File file;
    if (!open_input_file(file_path.c_str(), file))
        return errno == ENOENT ? "" : file_path + " : damaged (it cannot be read)";
    std::string damage;
    uint64_t index_size = 16 * slots + crc_size;
    std::vector<unsigned char> index(index_size), chunk;
    if (file.stamp.size < index_size ||
        read_input_at(file, index.data(), index.size(), file.stamp.size - index_size) != index.size() ||
        crc32c(index.data(), index.size() - crc_size) != read_crc(&index[index.size() - crc_size]))
        damage = file_path + " : damaged (its index's CRC-32C differs)";
    for (uint64_t slot = 0; damage.empty() && slot < slots; ++slot) {
        uint64_t offset = read_u64le(&index[16 * slot]), size = read_u64le(&index[16 * slot + 8]);
        if (offset == ~uint64_t(0) && size == ~uint64_t(0))
            continue;
        bool inside = size >= crc_size && offset <= file.stamp.size && size <= file.stamp.size - offset;
        if (inside) {
            chunk.resize(std::size_t(size));
            inside = read_input_at(file, chunk.data(), chunk.size(), offset) == chunk.size();
        }
        if (!inside || crc32c(chunk.data(), chunk.size() - crc_size) != read_crc(&chunk[chunk.size() - crc_size]))
            damage = file_path + " : damaged (inner chunk " + std::to_string(slot) + ": its CRC-32C differs)";
    }
    close_input_file(file);
    return damage;
}

} // namespace

std::string damaged_zarr3_shard(const std::string &path, uint32_t levels)
{
    for (uint32_t level = 0; level < levels; ++level) {
        Json_Value array;
        std::string folder = path + "/" + std::to_string(level);
        if (!read_zarr_metadata(folder, "zarr.json", array))
            return folder + "/zarr.json : damaged (no JSON)";
        const Json_Value *grid = json_member(array, "chunk_grid");
        const Json_Value *codecs = json_member(array, "codecs");
        const Json_Value *sharding = codecs && !codecs->values.empty() ? &codecs->values[0] : nullptr;
        std::vector<uint64_t> shape = json_sizes(&array, "shape");
        std::vector<uint64_t> shard = json_sizes(grid ? json_member(*grid, "configuration") : nullptr, "chunk_shape");
        std::vector<uint64_t> inner =
            json_sizes(sharding ? json_member(*sharding, "configuration") : nullptr, "chunk_shape");
        if (shape.empty() || shard.size() != shape.size() || inner.size() != shape.size())
            return folder + "/zarr.json : damaged (no sharded array)";
        uint64_t slots = 1;
        std::vector<uint64_t> shards(shape.size());
        for (std::size_t axis = 0; axis < shape.size(); ++axis) {
            slots *= shard[axis] / inner[axis];
            shards[axis] = (shape[axis] + shard[axis] - 1) / shard[axis];
        }
        // Every shard of the grid, the last axis fastest.
        std::vector<uint64_t> at(shape.size(), 0);
        for (bool more = true; more;) {
            std::string key = folder + "/c";
            for (uint64_t k : at)
                key += "/" + std::to_string(k);
            std::string damage = damaged_shard(key, slots);
            if (!damage.empty())
                return damage;
            more = false;
            for (std::size_t axis = at.size(); axis-- > 0 && !more;) {
                more = ++at[axis] < shards[axis];
                at[axis] = more ? at[axis] : 0;
            }
        }
    }
    return "";
}

bool zarr_levels_fit(int32_t width, int32_t height, uint32_t levels)
{
    return levels >= 1 && levels <= 31 && (uint32_t(width) >> (levels - 1)) > 0 &&
           (uint32_t(height) >> (levels - 1)) > 0;
}

Chunk_Tiles default_zarr_tiles(int32_t width, int32_t height)
{
    bool whole = int64_t(width) * height <= int64_t(2048) * 2048;
    return whole ? Chunk_Tiles{} : Chunk_Tiles{1024, 1024};
}

std::size_t zarr_largest_chunk(const Zarr_Store &store)
{
    return store.compression.codec == Chunk_Codec::blosc ? blosc_largest_input() : 0;
}

int zarr_zlib_level(const Chunk_Compression &compression)
{
    return compression.level == huffman_level ? 1 : std::min(compression.level, 9);
}

bool open_zarr_store(const char *path, Zarr_Store &store)
{
    std::size_t folder = 0;
    std::string target = store_target(path, folder);
    char name[4096];
    uint64_t entropy = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!hidden_name_beside(target.c_str(), folder, entropy, name, sizeof name))
            return not_stored(path, "file not stored.", ENAMETOOLONG);
        if (make_held_folder(name, store.held)) {
            store.building = name;
            make_shards(store);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return not_stored(path, "file not stored.", errno);
}

std::size_t zarr_work_size(const Zarr_Store &store)
{
    // The plane's samples, the next level's, the bytes of a chunk and its
    // compressed form.
    std::size_t samples = plane_samples(store);
    return 2 * samples + 2 * (samples / 4 + 1) + chunk_bytes(store) + crc_size + packed_room(store);
}

uint64_t zarr_writer_memory(uint64_t frame_size)
{
    // Its pixels as samples, the next level's, a chunk's bytes and their
    // compressed form: each about the frame's size or less.
    return 3 * frame_size + frame_size / 4 + frame_size / 64 + 4096;
}

int write_zarr_plane(Zarr_Store &store, const uint64_t *at, const Sample_Rows &rows, unsigned char *work,
                     const Zlib_Coder &coder)
{
    if (store.compression.codec == Chunk_Codec::zlib && coder.level != store.compression.level)
        return ENOMEM;
    std::size_t samples = plane_samples(store);
    auto *plane = reinterpret_cast<uint16_t *>(work);
    uint16_t *smaller = plane + samples;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(smaller + samples / 4 + 1);
    unsigned char *packed = bytes + chunk_bytes(store) + crc_size;
    for (int32_t y = 0; y < store.height; ++y) {
        const unsigned char *row = rows.rows[y];
        uint16_t *out = plane + std::size_t(y) * uint32_t(store.width);
        if (rows.observer.observe)
            rows.observer.observe(rows.observer.context, y, y + 1);
        for (int32_t x = 0; x < store.width; ++x) {
            uint16_t value = read_u16le(row + 2 * std::size_t(x));
            out[x] = rows.map ? rows.map[value] : value;
        }
    }
    int error = 0;
    for (uint32_t level = 0; level < store.levels && error == 0; ++level) {
        if (level > 0) {
            bin_by_mean(plane, level_width(store, level - 1), level_height(store, level - 1), smaller);
            std::memcpy(plane, smaller, sizeof *plane * level_width(store, level) * level_height(store, level));
        }
        error = put_chunks(store, level, at, plane, bytes, packed, coder);
    }
    return error;
}

bool finish_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes, Store_Check check)
{
    // Every shard complete: one still open misses a plane.
    int error = 0;
    for (const std::unique_ptr<Zarr_Shard> &shard : store.shards)
        error = shard->opened ? EIO : error;
    error = error ? error : put_metadata(store, attributes);
    if (error != 0 || (check.confirm && !check.confirm(check.context))) {
        discard_zarr_store(store);
        return not_stored(path, "file not stored.", error);
    }
    // Over an old store, the new one's files reach the disk before it
    // takes the old one's place: a power failure leaves one or the other.
    if (is_folder(path) && !sync_folder_tree(store.building.c_str())) {
        error = errno ? errno : EIO;
        discard_zarr_store(store);
        return not_stored(path, "file not stored.", error);
    }
    bool replaced = false;
    if (!place_folder(store.building.c_str(), path, replaced)) {
        error = errno;
        discard_zarr_store(store);
        return not_stored(path, "file not stored.", error);
    }
    // The old store, now under the hidden name.
    if (replaced)
        remove_folder_tree(store.building.c_str());
    store.building.clear();
    let_go_of_folder(store.held);
    return true;
}

void discard_zarr_store(Zarr_Store &store)
{
    for (std::unique_ptr<Zarr_Shard> &shard : store.shards) {
        if (shard->opened)
            discard_output_file(shard->file);
        shard->opened = false;
    }
    if (!store.building.empty())
        remove_folder_tree(store.building.c_str());
    store.building.clear();
    let_go_of_folder(store.held);
}

void open_grown_zarr_store(const char *path, Zarr_Store &store)
{
    store.building = path;
    make_shards(store);
}

bool grow_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes)
{
    int error = sync_folder_tree(store.building.c_str()) ? put_metadata(store, attributes) : (errno ? errno : EIO);
    return error == 0 || not_stored(path, "file not stored.", error);
}

bool open_shared_zarr_store(const char *path, const std::string &name, Zarr_Store &store)
{
    std::size_t at = 0;
    std::string target = store_target(path, at);
    // Hidden, and without the mark of a writer's own folder: no run takes
    // it for one a killed writer left while other shards still build it.
    store.building = target.substr(0, at) + "." + target.substr(at) + ".shards-" + name;
    if (make_folders((store.building + "/" + shards_done).c_str())) {
        make_shards(store);
        return true;
    }
    int error = errno;
    store.building.clear();
    return not_stored(path, "file not stored.", error);
}

void clear_store_leftovers(const char *path)
{
    for (const char *left : {replaced_store, shards_done}) {
        std::string inside = std::string(path) + "/" + left;
        if (is_folder(inside.c_str()))
            remove_folder_tree(inside.c_str());
    }
}

bool note_shard_done(const char *path, Zarr_Store &store, const std::string &attributes, unsigned shard,
                     unsigned shards, const std::string &note, const std::string &mark,
                     std::vector<std::string> &notes, bool &placed)
{
    notes.clear();
    placed = false;
    auto done = [&](unsigned k) {
        return std::string(shards_done) + "/" + std::to_string(k) + "-of-" + std::to_string(shards);
    };
    int error = put_metadata(store, attributes);
    error = error ? error : put_text(store, done(shard), note);
    if (error != 0)
        return not_stored(path, "file not stored.", error);
    std::vector<std::string> found(shards);
    for (unsigned k = 1; k <= shards; ++k) {
        if (!read_zarr_text(store.building, done(k).c_str(), found[k - 1])) {
            // A shard still to come, or one that found them all and put
            // the store in place (its folder gone with it).
            placed = !is_folder(store.building.c_str()) && placed_already(path, mark);
            return true;
        }
    }
    notes = std::move(found);
    return true;
}

bool place_shared_zarr_store(const char *path, Zarr_Store &store, const std::string &attributes,
                             const std::string &mark)
{
    // An old store goes into the new one's folder first, then the folder
    // to path: where another shard came first, one of the renames finds
    // nothing to move, and the store in place is the one mark names.
    int error = put_text(store, store.zarr3 ? "zarr.json" : ".zattrs", attributes);
    if (error != 0)
        return placed_already(path, mark) || not_stored(path, "file not stored.", error);
    std::string old = store.building + "/" + replaced_store;
    bool replacing = is_folder(path);
    if (replacing && !sync_folder_tree(store.building.c_str()))
        return not_stored(path, "file not stored.", errno ? errno : EIO);
    // Nothing to move, or another shard moved it first.
    if (replacing && !rename_folder(path, old.c_str()) && errno != ENOENT && errno != EEXIST)
        return not_stored(path, "file not stored.", errno);
    if (!rename_folder(store.building.c_str(), path)) {
        int failed = errno;
        if (!placed_already(path, mark)) {
            // The old store back where it was, where it was moved.
            rename_folder(old.c_str(), path);
            return not_stored(path, "file not stored.", failed);
        }
    }
    clear_store_leftovers(path);
    store.building.clear();
    return true;
}

// SPDX-License-Identifier: MIT
// JSON written: the log's lines (one object per line) and a store's
// metadata, each object or array built member by member, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How an object or array is spaced: compact ({"a":1,"b":[1,2]}, the log's),
// spaced ({"a": 1, "b": [1, 2]}), or indented (each member on a line of its
// own, four spaces in, spaced within; the store's metadata files, as
// zarr-python lays them out).
enum class Json_Layout { compact, spaced, indented };

// An object or an array being built.
struct Json_Object {
    explicit Json_Object(Json_Layout how = Json_Layout::compact, char open = '{') : layout(how), text(1, open) {}
    Json_Layout layout;
    std::string text;
};

inline Json_Object json_array(Json_Layout layout = Json_Layout::spaced)
{
    return Json_Object(layout, '[');
}

// "key":"text" when the bytes are valid UTF-8, else "key_base64":"..." with
// the bytes in base64, so that no byte is lost and every parser reads it.
void add_text(Json_Object &object, const char *key, const unsigned char *bytes, std::size_t size);
void add_text(Json_Object &object, const char *key, const std::string &text);
// "key":[...] with each text, or "key_base64":[...] with each in base64 when
// any is not UTF-8.
void add_texts(Json_Object &object, const char *key, const std::vector<std::string> &texts);
// A whole number as such; any other with ten significant digits.
void add_number(Json_Object &object, const char *key, double value);
void add_null(Json_Object &object, const char *key);
void add_boolean(Json_Object &object, const char *key, bool value);
// "key":json, a value already JSON (an object or an array built so).
void add_json(Json_Object &object, const char *key, const std::string &json);

// An array's items: a text (valid UTF-8), a number, JSON.
void add_text_item(Json_Object &array, const std::string &text);
void add_number_item(Json_Object &array, double value);
void add_json_item(Json_Object &array, const std::string &json);
// An array of the numbers, spaced.
std::string json_numbers(const std::vector<uint64_t> &values);
std::string json_numbers(const std::vector<double> &values);

// The object or array closed, with a newline (a line of the log, a
// metadata file), or without it, as a value in another.
std::string end_line(Json_Object &object);
std::string end_object(Json_Object &object);

std::string base64(const unsigned char *bytes, std::size_t size);

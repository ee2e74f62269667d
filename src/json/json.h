// SPDX-License-Identifier: MIT
// JSON read as data (RFC 8259): the metadata of a store, whoever wrote it
// and however it is spaced, parsed into values rather than searched as
// text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct Json_Value {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;               // a string's, as UTF-8
    std::vector<std::string> keys;  // an object's, in order
    std::vector<Json_Value> values; // an array's items, or the values of an object's keys
};

// Parses the whole of text (one value, white space around it); false for
// anything else, nested deeper than a store's metadata ever is included.
bool parse_json(const std::string &text, Json_Value &value);

// An object's value of key (its first), or null where value is no object
// or has no such key.
const Json_Value *json_member(const Json_Value &value, const char *key);

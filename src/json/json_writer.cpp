// SPDX-License-Identifier: MIT
#include "json/json_writer.h"

#include "json/utf8.h"

#include <cmath>
#include <cstdio>

namespace {

// Before each member or item but the first: the separator the layout has.
void separate(Json_Object &object)
{
    // Only the opening bracket is in the text of a new object, so a size of 1 means that nothing
    // has been added yet. Text appended other than through the add functions would upset this
    // test.
    bool first = object.text.size() == 1;
    if (object.layout == Json_Layout::indented)
        object.text += first ? "\n    " : ",\n    ";
    else if (!first)
        object.text += object.layout == Json_Layout::compact ? "," : ", ";
}

void add_key(Json_Object &object, const char *key)
{
    separate(object);
    object.text += '"';
    object.text += key;
    object.text += object.layout == Json_Layout::compact ? "\":" : "\": ";
}

// The bytes, valid UTF-8, as a JSON string.
void add_quoted(std::string &text, const unsigned char *bytes, std::size_t size)
{
    text += '"';
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            text += escaped;
        } else {
            text += char(c);
        }
    }
    text += '"';
}

const unsigned char *bytes_of(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

std::string number_text(double value)
{
    char number[32];
    // Below 1e15 a whole value prints with all its digits, where %.10g would round it: 12345678901
    // stays so instead of becoming 1.23456789e+10. One third takes the other branch and gives
    // 0.3333333333.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(number, sizeof number, "%.0f", value);
    else
        std::snprintf(number, sizeof number, "%.10g", value);
    return number;
}

template <typename Number> std::string numbers_of(const std::vector<Number> &values)
{
    // The array is spaced by default, so 1, 2 and 3 give [1, 2, 3], and no values give [].
    Json_Object array = json_array();
    for (Number value : values)
        add_number_item(array, double(value));
    return end_object(array);
}

} // namespace

std::string base64(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes make 24 bits, cut into four digits of 6 bits. Missing bytes at the end count
        // as zero bits and their digits become '=': 0x4D 0x61 makes the group 0x4D6100, digits 19,
        // 22 and 4, hence "TWE=".
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < size)
            group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < size)
            group |= bytes[i + 2];
        out += digits[group >> 18 & 63];
        out += digits[group >> 12 & 63];
        out += i + 1 < size ? digits[group >> 6 & 63] : '=';
        out += i + 2 < size ? digits[group & 63] : '=';
    }
    return out;
}

void add_text(Json_Object &object, const char *key, const unsigned char *bytes, std::size_t size)
{
    if (!is_valid_utf8(bytes, size)) {
        // The suffix on the key tells a reader which form the value has, so key and value must
        // switch to base64 together.
        add_key(object, (std::string(key) + "_base64").c_str());
        object.text += '"' + base64(bytes, size) + '"';
        return;
    }
    add_key(object, key);
    add_quoted(object.text, bytes, size);
}

void add_text(Json_Object &object, const char *key, const std::string &text)
{
    add_text(object, key, bytes_of(text), text.size());
}

void add_texts(Json_Object &object, const char *key, const std::vector<std::string> &texts)
{
    // One key names the whole array, so a single text that is not UTF-8 puts all of them in
    // base64; a mix could not be told apart by the reader.
    bool utf8 = true;
    for (const std::string &text : texts)
        utf8 = utf8 && is_valid_utf8(bytes_of(text), text.size());
    // Within an indented object the array is spaced instead, which keeps it on its member's line.
    Json_Object array(object.layout == Json_Layout::compact ? Json_Layout::compact : Json_Layout::spaced, '[');
    for (const std::string &text : texts) {
        if (utf8)
            add_text_item(array, text);
        else
            add_json_item(array, '"' + base64(bytes_of(text), text.size()) + '"');
    }
    // The temporary string behind c_str() lives until the end of this full expression, so the key
    // stays valid throughout the call.
    add_json(object, utf8 ? key : (std::string(key) + "_base64").c_str(), end_object(array));
}

void add_number(Json_Object &object, const char *key, double value)
{
    add_json(object, key, number_text(value));
}

void add_null(Json_Object &object, const char *key)
{
    add_json(object, key, "null");
}

void add_boolean(Json_Object &object, const char *key, bool value)
{
    add_json(object, key, value ? "true" : "false");
}

// The value goes in as it stands, with no escaping or check, so json must be one complete JSON
// value.
void add_json(Json_Object &object, const char *key, const std::string &json)
{
    add_key(object, key);
    object.text += json;
}

// Unlike add_text this has no base64 form to fall back on, as an item has no key to mark it: the
// caller checks the text first, as add_texts does.
void add_text_item(Json_Object &array, const std::string &text)
{
    separate(array);
    add_quoted(array.text, bytes_of(text), text.size());
}

void add_number_item(Json_Object &array, double value)
{
    add_json_item(array, number_text(value));
}

void add_json_item(Json_Object &array, const std::string &json)
{
    separate(array);
    array.text += json;
}

std::string json_numbers(const std::vector<uint64_t> &values)
{
    return numbers_of(values);
}

std::string json_numbers(const std::vector<double> &values)
{
    return numbers_of(values);
}

std::string end_line(Json_Object &object)
{
    return end_object(object) + "\n";
}

std::string end_object(Json_Object &object)
{
    // An empty indented object closes as {} on one line; only one with members needs its closing
    // bracket on a new line.
    bool indented = object.layout == Json_Layout::indented && object.text.size() > 1;
    // The first character tells which bracket closes. The result is a new string and object.text
    // stays open.
    return object.text + (indented ? "\n" : "") + (object.text[0] == '[' ? "]" : "}");
}

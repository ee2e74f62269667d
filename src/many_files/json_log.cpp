// SPDX-License-Identifier: MIT
#include "many_files/json_log.h"

#include <cmath>
#include <cstdio>

namespace {

// Builds a JSON object by appending to the text of a Json_Line: each add function writes a key
// through add_key, then its value. A text of one byte at most counts as an object just opened, so
// the first key gets no comma. Keys are written unescaped and must need no escaping. The closing
// brace goes into the string returned, not into the line.
void add_key(Json_Line &line, const char *key)
{
    if (line.text.size() > 1)
        line.text += ',';
    line.text += '"';
    line.text += key;
    line.text += "\":";
}

} // namespace


std::string base64(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes make 24 bits, written as four digits of 6 bits. The single byte "M" (0x4D)
        // gives 19 and 16, "TQ", then "==" for the two bytes not there.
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

namespace {

// The bytes, valid UTF-8, as a JSON string.
void add_quoted(Json_Line &line, const unsigned char *bytes, std::size_t size)
{
    line.text += '"';
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            line.text += '\\';
            line.text += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            line.text += escaped;
        } else {
            // Bytes from 0x80 on pass unchanged, being parts of valid UTF-8 sequences.
            line.text += char(c);
        }
    }
    line.text += '"';
}

const unsigned char *bytes_of(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

} // namespace

void add_text(Json_Line &line, const char *key, const unsigned char *bytes, std::size_t size)
{
    // JSON text has to be Unicode, so other bytes go out as base64, and the key's suffix tells a
    // reader to decode them.
    if (!is_valid_utf8(bytes, size)) {
        add_key(line, (std::string(key) + "_base64").c_str());
        line.text += '"' + base64(bytes, size) + '"';
        return;
    }
    add_key(line, key);
    add_quoted(line, bytes, size);
}

void add_texts(Json_Line &line, const char *key, const std::vector<std::string> &texts)
{
    // One text that is not UTF-8 turns the whole array to base64, since the one key speaks for all
    // its items.
    bool utf8 = true;
    for (const std::string &text : texts)
        utf8 = utf8 && is_valid_utf8(bytes_of(text), text.size());
    add_key(line, utf8 ? key : (std::string(key) + "_base64").c_str());
    line.text += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            line.text += ',';
        if (utf8)
            add_quoted(line, bytes_of(texts[i]), texts[i].size());
        else
            line.text += '"' + base64(bytes_of(texts[i]), texts[i].size()) + '"';
    }
    line.text += ']';
}

void add_text(Json_Line &line, const char *key, const std::string &text)
{
    add_text(line, key, bytes_of(text), text.size());
}

void add_number(Json_Line &line, const char *key, double value)
{
    add_key(line, key);
    char number[32];
    // 12 is written as 12, 0.25 as 0.250000.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(number, sizeof number, "%.0f", value);
    else
        std::snprintf(number, sizeof number, "%.6f", value);
    line.text += number;
}

void add_null(Json_Line &line, const char *key)
{
    add_key(line, key);
    line.text += "null";
}

void add_json(Json_Line &line, const char *key, const std::string &json)
{
    add_key(line, key);
    // Taken as it stands: it must be a complete JSON value already, such as what end_object
    // returns.
    line.text += json;
}

std::string end_line(Json_Line &line)
{
    return end_object(line) + "\n";
}

std::string end_object(Json_Line &line)
{
    return line.text + "}";
}

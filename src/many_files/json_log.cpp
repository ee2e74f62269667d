// SPDX-License-Identifier: MIT
#include "many_files/json_log.h"

#include <cmath>
#include <cstdio>

namespace {

void add_key(Json_Line &line, const char *key)
{
    if (line.text.size() > 1)
        line.text += ',';
    line.text += '"';
    line.text += key;
    line.text += "\":";
}

} // namespace

bool decode_utf8(const unsigned char *bytes, std::size_t size, std::vector<uint32_t> *points)
{
    for (std::size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > size)
            return false;
        uint32_t code = length == 1 ? c : c & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        if (points)
            points->push_back(code);
        i += length;
    }
    return true;
}

bool is_valid_utf8(const unsigned char *bytes, std::size_t size)
{
    return decode_utf8(bytes, size, nullptr);
}

std::string base64(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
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

std::string end_line(Json_Line &line)
{
    return line.text + "}\n";
}

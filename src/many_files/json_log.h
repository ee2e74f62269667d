// SPDX-License-Identifier: MIT
// One JSON object per line: the log of veltra-batch and veltra-stack.
#pragma once

#include "convert/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A line being built: fields are added in order, then the line is ended.
struct Json_Line {
    std::string text = "{";
};

// "key":"text" when the bytes are valid UTF-8, else "key_base64":"..." with
// the bytes in base64, so that no byte is lost and every parser reads it.
void add_text(Json_Line &line, const char *key, const unsigned char *bytes, std::size_t size);
void add_text(Json_Line &line, const char *key, const std::string &text);
// "key":[...] with each text, or "key_base64":[...] with each in base64 when
// any is not UTF-8.
void add_texts(Json_Line &line, const char *key, const std::vector<std::string> &texts);
void add_number(Json_Line &line, const char *key, double value);
void add_null(Json_Line &line, const char *key);

// "key":json, a value already JSON (an object or an array built so).
void add_json(Json_Line &line, const char *key, const std::string &json);
// The object closed, with its newline; or without it, as a value in another.
std::string end_line(Json_Line &line);
std::string end_object(Json_Line &line);

std::string base64(const unsigned char *bytes, std::size_t size);

// SPDX-License-Identifier: MIT
#include "json/json.h"

#include <cstdlib>
#include <cstring>

namespace {

// Far deeper than any metadata we read; a bound on the parser's stack.
constexpr int deepest = 64;

// The unread text runs from at up to end. A copy serves as a look-ahead: it can move on while the
// original stays where it was.
struct Parser {
    const char *at, *end;
};

void skip_space(Parser &p)
{
    while (p.at < p.end && (*p.at == ' ' || *p.at == '\t' || *p.at == '\n' || *p.at == '\r'))
        ++p.at;
}

// Moves on only after a full match, so a caller can try one word after another at the same place.
// What follows the word is left to the caller: in "truex" the x fails later.
bool take(Parser &p, const char *word)
{
    std::size_t size = std::strlen(word);
    if (std::size_t(p.end - p.at) < size || std::memcmp(p.at, word, size) != 0)
        return false;
    p.at += size;
    return true;
}

// Reads exactly four hex digits, the highest first: 00e9 gives 0xE9. A wrong digit leaves p
// partway through, so a caller must give up or have passed a copy.
bool hex_unit(Parser &p, unsigned &unit)
{
    if (p.end - p.at < 4)
        return false;
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p.at) {
        char c = *p.at;
        unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                : 16;
        if (digit == 16)
            return false;
        unit = unit << 4 | digit;
    }
    return true;
}

// Writes one to four bytes by the size of code: 0x20AC takes three, E2 82 AC. parse_string
// replaces lone surrogates before calling, and its pairs reach 0x10FFFF at most.
void add_utf8(std::string &text, unsigned code)
{
    if (code < 0x80) {
        text += char(code);
    } else if (code < 0x800) {
        text += char(0xC0 | code >> 6);
        text += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += char(0xE0 | code >> 12);
        text += char(0x80 | (code >> 6 & 0x3F));
        text += char(0x80 | (code & 0x3F));
    } else {
        text += char(0xF0 | code >> 18);
        text += char(0x80 | (code >> 12 & 0x3F));
        text += char(0x80 | (code >> 6 & 0x3F));
        text += char(0x80 | (code & 0x3F));
    }
}

// A string, its opening quote taken.
bool parse_string(Parser &p, std::string &text)
{
    text.clear();
    while (p.at < p.end) {
        char c = *p.at++;
        if (c == '"')
            return true;
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // UTF-8 text would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (p.at == p.end)
            return false;
        char e = *p.at++;
        static const char written[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
        // The two arrays run in parallel, so an escape's place in written finds its character in
        // meant. A null byte is kept from strchr, which would match the array's terminator.
        const char *plain = e != '\0' ? std::strchr(written, e) : nullptr;
        if (plain) {
            text += meant[plain - written];
            continue;
        }
        unsigned unit = 0;
        if (e != 'u' || !hex_unit(p, unit))
            return false;
        // A pair of surrogates is one character; a lone one stands for
        // itself as the replacement character.
        if (unit >= 0xD800 && unit < 0xDC00) {
            // The low half is sought on a copy: when the next escape is something else, p has not
            // moved and the loop reads that escape by itself.
            Parser look = p;
            unsigned low = 0;
            if (take(look, "\\u") && hex_unit(look, low) && low >= 0xDC00 && low < 0xE000) {
                p = look;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
                unit = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            unit = 0xFFFD;
        }
        add_utf8(text, unit);
    }
    return false;
}

// A number as RFC 8259 writes one.
bool parse_number(Parser &p, double &number)
{
    const char *start = p.at;
    auto digits = [&] {
        const char *first = p.at;
        while (p.at < p.end && *p.at >= '0' && *p.at <= '9')
            ++p.at;
        return p.at > first;
    };
    if (p.at < p.end && *p.at == '-')
        ++p.at;
    // A leading 0 ends the integer part, so in "012" the number is 0 and the caller then fails on
    // the 1.
    if (p.at < p.end && *p.at == '0')
        ++p.at;
    else if (!digits())
        return false;
    if (p.at < p.end && *p.at == '.' && (++p.at, !digits()))
        return false;
    if (p.at < p.end && (*p.at == 'e' || *p.at == 'E')) {
        ++p.at;
        if (p.at < p.end && (*p.at == '+' || *p.at == '-'))
            ++p.at;
        if (!digits())
            return false;
    }
    // Only the span checked above is converted: given the raw text, strtod would read 0x10 as 16,
    // where the number here ends after the 0.
    number = std::strtod(std::string(start, p.at).c_str(), nullptr);
    return true;
}

// Picks the kind from the first character and calls itself for nested values. After a false, value
// may hold whatever was read so far.
bool parse_value(Parser &p, Json_Value &value, int depth)
{
    skip_space(p);
    // The outermost value has depth 0, so values down to depth 64 are read and one nested deeper
    // fails the whole parse.
    if (p.at == p.end || depth > deepest)
        return false;
    value = Json_Value{};
    char c = *p.at;
    if (c == '"') {
        ++p.at;
        value.kind = Json_Value::Kind::string;
        return parse_string(p, value.text);
    }
    if (c == '[' || c == '{') {
        bool object = c == '{';
        value.kind = object ? Json_Value::Kind::object : Json_Value::Kind::array;
        ++p.at;
        skip_space(p);
        // Empty containers are settled here so that the loop can demand an item on each round;
        // that is why a trailing comma, as in [1,], fails.
        if (p.at < p.end && *p.at == (object ? '}' : ']')) {
            ++p.at;
            return true;
        }
        for (;;) {
            if (object) {
                skip_space(p);
                value.keys.emplace_back();
                if (!take(p, "\"") || !parse_string(p, value.keys.back()))
                    return false;
                skip_space(p);
                if (!take(p, ":"))
                    return false;
            }
            // Each key added above gets its value here, so keys[i] and values[i] belong together,
            // as json_member relies on.
            value.values.emplace_back();
            if (!parse_value(p, value.values.back(), depth + 1))
                return false;
            skip_space(p);
            if (take(p, ","))
                continue;
            return take(p, object ? "}" : "]");
        }
    }
    bool truth = take(p, "true");
    if (truth || take(p, "false")) {
        value.kind = Json_Value::Kind::boolean;
        value.boolean = truth;
        return true;
    }
    // The reset above already left kind at null.
    if (take(p, "null"))
        return true;
    value.kind = Json_Value::Kind::number;
    // Anything not recognised so far must be a number, so a stray word fails here for want of
    // digits.
    return parse_number(p, value.number);
}

} // namespace

bool parse_json(const std::string &text, Json_Value &value)
{
    Parser p{text.data(), text.data() + text.size()};
    if (!parse_value(p, value, 0))
        return false;
    skip_space(p);
    // Text left over after the value, as in "1 2", makes the parse fail.
    return p.at == p.end;
}

// The result points into value, so it holds only while value lives and its values are not changed.
const Json_Value *json_member(const Json_Value &value, const char *key)
{
    if (value.kind != Json_Value::Kind::object)
        return nullptr;
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (value.keys[i] == key)
            return &value.values[i];
    }
    return nullptr;
}

// SPDX-License-Identifier: MIT
// JSON read as data, called in-process: what RFC 8259 allows is read, as
// another tool may have written it; the rest refused. And JSON written, in
// each layout, read back by the same reader.
#include "json/json.h"
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the JSON reader and writer against each other and against fixed texts. Two tests compare
// parsed values with expected ones, one writes the same object in three layouts and parses each
// result, and the last feeds the reader malformed or too deeply nested input. Each parse starts
// from a fresh Json_Value, so nothing carries over from one text to the next.
TEST(Json, ReadsWhatAnotherWriterSpacesOtherwise)
{
    const char *texts[] = {
        "{\"shape\":[3,4,8],\"veltra\":{\"inputs\":\"ab\"}}",
        "{\n    \"shape\": [\n        3,\n        4,\n        8\n    ],\n    \"veltra\": {\n        \"inputs\": \"ab\"\n"
        "    }\n}\n",
        " \t\r\n{ \"veltra\" : { \"inputs\" : \"\\u0061\\u0062\" } , \"shape\" : [ 3 , 4 , 8 ] } ",
    };
    for (const char *text : texts) {
        Json_Value value;
        ASSERT_TRUE(parse_json(text, value)) << text;
        const Json_Value *shape = json_member(value, "shape");
        // This has to be an ASSERT, because the next lines index into values.
        ASSERT_TRUE(shape && shape->kind == Json_Value::Kind::array && shape->values.size() == 3) << text;
        EXPECT_EQ(shape->values[0].number, 3);
        EXPECT_EQ(shape->values[2].number, 8);
        const Json_Value *veltra = json_member(value, "veltra");
        // A missing outer member gives a null inputs, so the assertion below reports it instead of
        // a null pointer being followed.
        const Json_Value *inputs = veltra ? json_member(*veltra, "inputs") : nullptr;
        ASSERT_TRUE(inputs && inputs->kind == Json_Value::Kind::string) << text;
        EXPECT_EQ(inputs->text, "ab");
    }
}

// One expected value as the reader should hold it. For a boolean, number is 1 or 0 and stands for
// true or false; for anything but a string, string is empty.
struct Scalar_Case {
    const char *text;
    Json_Value::Kind kind;
    double number;
    const char *string;
};

TEST(Json, ScalarsAndEscapes)
{
    const Scalar_Case cases[] = {
        {"0", Json_Value::Kind::number, 0, ""},
        {"-12.5e2", Json_Value::Kind::number, -1250, ""},
        {"9007199254740991", Json_Value::Kind::number, 9007199254740991.0, ""},
        {"true", Json_Value::Kind::boolean, 1, ""},
        {"false", Json_Value::Kind::boolean, 0, ""},
        {"null", Json_Value::Kind::null, 0, ""},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Json_Value::Kind::string, 0, "a\"\\/\b\f\n\r\t"},
        {"\"\\u00b5m \\ud83d\\ude00\"", Json_Value::Kind::string, 0, "\xc2\xb5m \xf0\x9f\x98\x80"},
        {"\"\\ud800x\"", Json_Value::Kind::string, 0, "\xef\xbf\xbdx"}, // a lone surrogate
        {"\"\xc3\xa9\"", Json_Value::Kind::string, 0, "\xc3\xa9"},
    };
    for (const Scalar_Case &c : cases) {
        Json_Value value;
        ASSERT_TRUE(parse_json(c.text, value)) << c.text;
        EXPECT_EQ(value.kind, c.kind) << c.text;
        if (c.kind == Json_Value::Kind::number) {
            EXPECT_EQ(value.number, c.number) << c.text;
        }
        if (c.kind == Json_Value::Kind::boolean) {
            EXPECT_EQ(value.boolean, c.number != 0) << c.text;
        }
        // Checked for each kind, so a number, boolean or null must leave text empty.
        EXPECT_EQ(value.text, c.string) << c.text;
    }
}

// One object of each kind of member, written in each layout: the bytes
// each layout gives, and the values the reader reads back; a text that is
// no UTF-8 kept whole in base64.
TEST(Json, WrittenInEachLayoutAndReadBack)
{
    struct Case {
        Json_Layout layout;
        const char *text;
    } cases[] = {
        {Json_Layout::compact, "{\"name\":\"a\\\"b\\u0001\",\"n\":[1, 0.65],\"half\":0.5,\"none\":null,"
                               "\"yes\":true,\"raw_base64\":\"/w==\",\"list\":[\"x\",\"y\"]}\n"},
        {Json_Layout::spaced, "{\"name\": \"a\\\"b\\u0001\", \"n\": [1, 0.65], \"half\": 0.5, \"none\": null, "
                              "\"yes\": true, \"raw_base64\": \"/w==\", \"list\": [\"x\", \"y\"]}\n"},
        {Json_Layout::indented, "{\n    \"name\": \"a\\\"b\\u0001\",\n    \"n\": [1, 0.65],\n    \"half\": 0.5,\n"
                                "    \"none\": null,\n    \"yes\": true,\n    \"raw_base64\": \"/w==\",\n"
                                "    \"list\": [\"x\", \"y\"]\n}\n"},
    };
    // The byte 0xFF cannot occur in UTF-8. Its bits split into 63 and 48, which base64 writes as
    // "/w" plus two padding signs, and the member's name gains the ending _base64 to tell a reader
    // so.
    const unsigned char latin1[] = {0xFF};
    for (const Case &c : cases) {
        Json_Object object(c.layout);
        add_text(object, "name", std::string("a\"b\x01"));
        // The array arrives as finished text and is put in unchanged, so "[1, 0.65]" keeps its
        // space even in the compact layout, while the list from add_texts follows the layout.
        add_json(object, "n", json_numbers(std::vector<double>{1, 0.65}));
        add_number(object, "half", 0.5);
        add_null(object, "none");
        add_boolean(object, "yes", true);
        add_text(object, "raw", latin1, sizeof latin1);
        add_texts(object, "list", {"x", "y"});
        std::string text = end_line(object);
        EXPECT_EQ(text, c.text);
        Json_Value value;
        ASSERT_TRUE(parse_json(text, value)) << text;
        EXPECT_EQ(json_member(value, "name")->text, "a\"b\x01");
        // Compared exactly: the digits written for 0.65 must parse back to the same double.
        EXPECT_EQ(json_member(value, "n")->values[1].number, 0.65);
        EXPECT_EQ(json_member(value, "yes")->kind, Json_Value::Kind::boolean);
        EXPECT_EQ(json_member(value, "raw_base64")->text, "/w==");
        EXPECT_EQ(json_member(value, "list")->values.size(), 2u);
    }
    // An object without members stays "{}" even when indented, with no line break inside;
    // end_object, unlike end_line, adds no newline after it.
    Json_Object empty(Json_Layout::indented);
    EXPECT_EQ(end_object(empty), "{}");
    EXPECT_EQ(json_numbers(std::vector<uint64_t>{}), "[]");
}

TEST(Json, RefusesWhatIsNoJson)
{
    // The brackets balance, so this text is refused for its depth of 100 alone. The string must
    // outlive the table below, which keeps only a pointer into it.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Besides broken syntax, the table holds numbers that C would accept, such as "01", "1." and
    // ".5", a raw line break inside a string, and a complete value with more text after it.
    const char *texts[] = {"",        "{",           "{\"a\":}",  "{\"a\" 1}", "{a:1}",     "[1,]",  "[1 2]",
                           "01",      "1.",          "-",         ".5",        "1e",        "+1",    "tru",
                           "nul",     "\"open",      "\"\\x\"",   "\"\\u12\"", "\"a\nb\"",  "{} {}", "[1]x",
                           "{\"a\":1,}", deep.c_str()};
    for (const char *text : texts) {
        Json_Value value;
        EXPECT_FALSE(parse_json(text, value)) << text;
    }
    // The list's element does have a member "a", so a null result shows that the lookup does not
    // search inside an array.
    Json_Value list;
    ASSERT_TRUE(parse_json("[{\"a\":1}]", list));
    EXPECT_EQ(json_member(list, "a"), nullptr) << "an array has no members";
}

} // namespace

/*
 * Fixes the text the JSON code writes, which follows Python's forms, and what its parsers and
 * readers accept. Documents are mostly compared as dumped text, so key order and the spelling of
 * numbers count as well as the values. The bounded parser is held against the full one on the same
 * input before its own limits are tried.
 */
#include "nim_json.hpp"
#include "nim_json_bounded.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using nim::Json;
using nim::JsonStyle;

TEST(FormatFloat, MatchesPythonRepr) {
    // (value, what Python's repr prints)
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},         {-0.0, "-0.0"},       {1.0, "1.0"},
        {0.1, "0.1"},         {1.5, "1.5"},         {-2.25, "-2.25"},
        {100.0, "100.0"},     {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},      {1.5e16, "1.5e+16"},  {1e-4, "0.0001"},
        {1e-5, "1e-05"},      {1.5e-7, "1.5e-07"},  {123456.789, "123456.789"},
        {1e22, "1e+22"},      {1.2345e100, "1.2345e+100"},
        {0.30000000000000004, "0.30000000000000004"},
        {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.5e-05, "2.5e-05"}, {0.001, "0.001"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(nim::format_float(value), text) << text;
}

TEST(DumpJson, PythonFormsKeepOrder) {
    Json doc = Json::object();
    // The keys are deliberately out of alphabetical order, so a writer that sorts them fails here.
    doc["z"] = 1;
    doc["a"] = Json::array({true, nullptr, 2.5, "x"});
    doc["m"] = Json::object();
    doc["e"] = Json::array();
    EXPECT_EQ(nim::dump_json(doc), R"({"z": 1, "a": [true, null, 2.5, "x"], "m": {}, "e": []})");
    EXPECT_EQ(nim::dump_json(doc, JsonStyle{.item_sep = ",", .key_sep = ":"}),
              R"({"z":1,"a":[true,null,2.5,"x"],"m":{},"e":[]})");
    // Even with an indent, an empty object or array stays on one line.
    EXPECT_EQ(nim::dump_json(doc, JsonStyle{.indent = 2}),
              "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    2.5,\n    \"x\"\n  ],\n  \"m\": {},\n  \"e\": []\n}");
}

TEST(DumpJson, Escaping) {
    const Json s = std::string("q\"b\\\n\t\x01\x7f") + "é€😀";
    // ensure_ascii: everything outside printable ASCII escaped, astral code points as pairs.
    EXPECT_EQ(nim::dump_json(s), R"("q\"b\\\n\t\u0001\u007f\u00e9\u20ac\ud83d\ude00")");
    // raw: only the quote, backslash and control characters escaped.
    EXPECT_EQ(nim::dump_json(s, JsonStyle{.ensure_ascii = false}), "\"q\\\"b\\\\\\n\\t\\u0001\x7f" "é€😀\"");
    // Invalid UTF-8 never produces invalid output.
    EXPECT_EQ(nim::dump_json(Json(std::string("a\xff")), JsonStyle{.ensure_ascii = false}), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(nim::dump_json(Json(std::string("a\xff"))), R"("a\ufffd")");
}

TEST(DumpJson, SpecialNumbers) {
    // JSON has no notation for infinity or NaN, so Python's words are written.
    EXPECT_EQ(nim::dump_json(Json(std::numeric_limits<double>::infinity())), "Infinity");
    EXPECT_EQ(nim::dump_json(Json(std::nan(""))), "NaN");
    EXPECT_EQ(nim::dump_json(Json(-7)), "-7");
    // The largest unsigned 64-bit value: going through a signed integer or a double would change
    // it.
    EXPECT_EQ(nim::dump_json(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(ParseJson, RefusesWhatIsNotJson) {
    for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\":1} x", "\xff"})
        EXPECT_FALSE(nim::parse_json(bad).has_value()) << bad;
    auto doc = nim::parse_json(R"({"b": 1, "a": {"c": [1, 2.5]}})");
    ASSERT_TRUE(doc);
    // The round trip keeps "b" before "a" and writes 1 as an integer, not as 1.0.
    EXPECT_EQ(nim::dump_json(*doc), R"({"b": 1, "a": {"c": [1, 2.5]}})");
}

TEST(BoundedJson, ReadsLikeTheFullParserWithinItsBounds) {
    // Wide enough for the duplicate index: a repeated key keeps its first place and takes
    // the last value, as the full parser does.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The key k3 appears three times, the last time spelled with an escape, so keys have to be
    // compared after decoding. Its final value is therefore "escaped".
    wide += "\"k3\":\"again\",\"k39\":[1],\"\\u006b3\":\"escaped\"}";
    // The value 1e-400 is too small for a double, yet both parsers have to accept it, unlike the
    // too large numbers further down.
    for (const std::string& text : {std::string(R"({"b": 1, "a": {"c": [1, 2.5, null, true]}, "b": 3})"),
                                    std::string(R"([{"x": 1, "x": {"y": 2, "y": 3}}, "é", -0, 1e-400])"), wide}) {
        SCOPED_TRACE(text);
        const auto full = nim::parse_json(text);
        const auto bounded = nim::parse_json_bounded(text);
        ASSERT_TRUE(full && bounded);
        EXPECT_EQ(nim::dump_json(*bounded), nim::dump_json(*full));
    }
    EXPECT_EQ((*nim::parse_json_bounded(wide))["k3"], "escaped");
    // A number beyond a double's range is refused rather than read as infinity.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\xff", "{\"a\" 1}", "{\"id\":1e999999}", "[-1E+400]"})
        EXPECT_FALSE(nim::parse_json_bounded(bad)) << bad;
    // Duplicates count toward the member bound as written.
    EXPECT_FALSE(nim::parse_json_bounded(R"({"a":1,"a":2,"a":3})", 64, 2));
    EXPECT_TRUE(nim::parse_json_bounded(R"({"a":1,"b":2})", 64, 2));
}

TEST(BoundedJson, MemberTextIsTheValueAsWritten) {
    // Full of traps for a scan of the raw text: an "id" nested inside "o", brackets and an escaped
    // quote within strings, and a 30-digit number that a double could not hold.
    const std::string text =
        R"( { "id" : 123456789012345678901234567890 , "t":"type", "n": 1e-999999,)"
        R"( "o": {"id": [1, "}", "\"]"]}, "s": "a\"}b", "\u0069d2": 5, "id2": 6, "last": -0.0 } )";
    ASSERT_TRUE(nim::parse_json_bounded(text));
    const std::pair<const char*, const char*> cases[] = {
        {"id", "123456789012345678901234567890"}, {"n", "1e-999999"}, {"o", R"({"id": [1, "}", "\"]"]})"},
        {"s", R"("a\"}b")"}, {"id2", "6"}, {"last", "-0.0"}, {"t", R"("type")"},
    };
    for (const auto& [key, value] : cases) EXPECT_EQ(nim::json_member_text(text, key), value) << key;
    EXPECT_EQ(nim::json_member_text(text, "missing"), std::nullopt);
    EXPECT_EQ(nim::json_member_text("[1]", "id"), std::nullopt);
}

TEST(JsonReaders, DefaultsForWrongTypes) {
    const Json obj = {{"b", true}, {"i", 5}, {"s", "x"}, {"n", nullptr}, {"f", 1.5}};
    EXPECT_TRUE(nim::json_bool(obj, "b", false));
    // Types are not converted: 5 does not count as true, and 1.5 below is not cut to 1 but gives
    // the default.
    EXPECT_FALSE(nim::json_bool(obj, "i", false));
    EXPECT_EQ(nim::json_int(obj, "i", 0), 5);
    EXPECT_EQ(nim::json_int(obj, "f", -1), -1);
    EXPECT_EQ(nim::json_int(obj, "missing", 9), 9);
    EXPECT_EQ(nim::json_string(obj, "s"), "x");
    // A null that is present gives the default just as a wrong type does.
    EXPECT_EQ(nim::json_string(obj, "n", "d"), "d");
    // Something that is not an object gives the default instead of an exception.
    EXPECT_EQ(nim::json_string(Json::array(), "s", "d"), "d");
}

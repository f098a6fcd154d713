#include "nim_json.hpp"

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
    doc["z"] = 1;
    doc["a"] = Json::array({true, nullptr, 2.5, "x"});
    doc["m"] = Json::object();
    doc["e"] = Json::array();
    EXPECT_EQ(nim::dump_json(doc), R"({"z": 1, "a": [true, null, 2.5, "x"], "m": {}, "e": []})");
    EXPECT_EQ(nim::dump_json(doc, JsonStyle{.item_sep = ",", .key_sep = ":"}),
              R"({"z":1,"a":[true,null,2.5,"x"],"m":{},"e":[]})");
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
    EXPECT_EQ(nim::dump_json(Json(std::numeric_limits<double>::infinity())), "Infinity");
    EXPECT_EQ(nim::dump_json(Json(std::nan(""))), "NaN");
    EXPECT_EQ(nim::dump_json(Json(-7)), "-7");
    EXPECT_EQ(nim::dump_json(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(ParseJson, RefusesWhatIsNotJson) {
    for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "nul", "{\"a\":1} x", "\xff"})
        EXPECT_FALSE(nim::parse_json(bad).has_value()) << bad;
    auto doc = nim::parse_json(R"({"b": 1, "a": {"c": [1, 2.5]}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(nim::dump_json(*doc), R"({"b": 1, "a": {"c": [1, 2.5]}})");
}

TEST(JsonReaders, DefaultsForWrongTypes) {
    const Json obj = {{"b", true}, {"i", 5}, {"s", "x"}, {"n", nullptr}, {"f", 1.5}};
    EXPECT_TRUE(nim::json_bool(obj, "b", false));
    EXPECT_FALSE(nim::json_bool(obj, "i", false));
    EXPECT_EQ(nim::json_int(obj, "i", 0), 5);
    EXPECT_EQ(nim::json_int(obj, "f", -1), -1);
    EXPECT_EQ(nim::json_int(obj, "missing", 9), 9);
    EXPECT_EQ(nim::json_string(obj, "s"), "x");
    EXPECT_EQ(nim::json_string(obj, "n", "d"), "d");
    EXPECT_EQ(nim::json_string(Json::array(), "s", "d"), "d");
}

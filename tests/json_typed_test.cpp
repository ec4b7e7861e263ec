// Typed reading: a small record reader on the cursor shows every typed error and where it stands.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "json/typed.hpp"

namespace corvantis::json {
namespace {

// A record in the style of a configuration section: optional port, required name, optional list of
// texts, and a setting that is either a text or an object.
struct Net {
    // Stays empty when port is absent or null.
    std::optional<std::uint64_t> port;
    // Required in the object form: read_net_object reports it missing when the key never appears.
    std::string name;
    std::vector<std::string> tags;
    // Kept as a tree value; read_net_field accepts only a string or an object here.
    std::optional<boost::json::value> mode;
};

// The position in this list is both the index read_net_field switches on and the slot in the array
// form. It is also the order unknown_field lists the names in.
constexpr std::array<std::string_view, 4> net_fields = {"port", "name", "tags", "mode"};

// Reads the value of field index into net. positional picks the failure call for the mode check:
// fail_in_array in the array form, fail_in_object in the object form. The table below shows these
// place the error differently. Returns false once the cursor holds any error, including one
// recorded by a read whose result was not used, so callers stop at the first problem.
bool read_net_field(Cursor& cur, Net& net, std::size_t index, bool positional) {
    switch (index) {
        case 0:
            // A null leaves port empty. Any other value must be an unsigned integer up to 65535,
            // and is reported as u16 otherwise.
            if (!cur.read_null()) net.port = cur.read_unsigned(65535, "u16");
            break;
        case 1:
            if (auto s = cur.read_string()) net.name = *s;
            break;
        case 2:
            // A null leaves tags empty. A non-array fails in begin_array before its bracket is
            // entered, as the {"tags":{}} row shows at column 8.
            if (cur.read_null() || !cur.begin_array("a sequence")) break;
            while (cur.next_element()) {
                // read_string records any error in the cursor, and the failed check at the end of
                // this function passes it on.
                if (auto s = cur.read_string()) net.tags.push_back(*s);
            }
            cur.end_array();
            break;
        default:
            if (cur.read_null()) break;
            // Any JSON value is read first and judged afterwards, so the error stands after the
            // rejected value: column 12, just past true, in {"mode":true,"name":"a"}.
            net.mode = cur.read_value();
            if (net.mode && !net.mode->is_string() && !net.mode->is_object()) {
                const char* message = "data did not match any variant of untagged enum Mode";
                return positional ? cur.fail_in_array(message) : cur.fail_in_object(message);
            }
    }
    return !cur.failed();
}

// Fields may come in any order, each at most once. seen is set before the value is read, so a
// second port fails as a duplicate even when both are null. In {"port":null,"port":null} that
// error lands at column 19, right after the second key.
void read_net_object(Cursor& cur, Net& net) {
    if (!cur.begin_object("struct Net")) return;
    std::array<bool, net_fields.size()> seen{};
    while (auto key = cur.next_key()) {
        std::size_t index = 0;
        while (index < net_fields.size() && net_fields[index] != *key) ++index;
        if (index == net_fields.size()) return void(cur.fail_in_object(unknown_field(*key, net_fields)));
        if (seen[index]) return void(cur.fail_in_object(duplicate_field(*key)));
        seen[index] = true;
        if (!read_net_field(cur, net, index, false)) return;
    }
    if (!seen[1]) return void(cur.fail_in_object(missing_field("name")));
    cur.end_object();
}

// The array form needs exactly four elements in field order, with null standing for an absent
// optional field.
void read_net_array(Cursor& cur, Net& net) {
    if (!cur.begin_array("struct Net")) return;
    for (std::size_t index = 0; index < net_fields.size(); ++index) {
        if (!cur.next_element()) {
            // index counts the elements read so far, so [1,"a"] runs out at index 2 and reports
            // invalid length 2 at the closing bracket, column 7.
            return void(cur.fail_in_array(invalid_length(index, "struct Net with 4 elements")));
        }
        if (!read_net_field(cur, net, index, true)) return;
    }
    // A fifth element is left for end_array; the table shows it rejected as trailing characters.
    cur.end_array();
}

// Chooses the form from the first token, and any scalar fails as an invalid type. finish runs even
// after a failure. The table shows the earlier error is the one returned: the type error on "x"
// wins over the stray bracket after it.
std::expected<Net, std::string> read_net(std::string_view text) {
    Cursor cur(text);
    Net net;
    switch (cur.peek()) {
        case Token::Object:
            read_net_object(cur, net);
            break;
        case Token::Array:
            read_net_array(cur, net);
            break;
        default:
            cur.fail_invalid_type("struct Net");
    }
    cur.finish();
    if (cur.failed()) return std::unexpected(cur.error().to_string());
    return net;
}

TEST(TypedRead, ReadsBothRecordForms) {
    // port appears twice, the second time as null.
    auto a = read_net(R"( {"tags":["x","y"],"port":3000,"name":"eth0","mode":{"k":1},"port":null} )");
    EXPECT_FALSE(a.has_value());  // port given twice, even with null
    auto b = read_net(R"({"tags":["x","y"],"port":3000,"name":"eth0","mode":"on"})");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->port, 3000u);
    EXPECT_EQ(b->name, "eth0");
    EXPECT_EQ(b->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(b->mode->as_string(), "on");
    // Array form: null for port and tags, and an object for mode.
    auto c = read_net(R"([null,"eth1",null,{"cert":"c"}])");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_FALSE(c->port.has_value());
    EXPECT_EQ(c->name, "eth1");
    EXPECT_TRUE(c->mode->is_object());
}

struct TypedCase {
    std::string text;
    std::string message;
};

// gtest prints a failing parameter through PrintTo, so each row is shown by its input text.
void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.text;
}

class TypedErrors : public ::testing::TestWithParam<TypedCase> {};

// Each row must fail with exactly its message, line and column included.
TEST_P(TypedErrors, NameWhatWasFoundAndWhereReadingStopped) {
    auto result = read_net(GetParam().text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypedErrors,
    ::testing::Values(
        // Scalars are read, then refused: the error stands after them.
        TypedCase{R"({"port":"3000","name":"a"})",
                  "invalid type: string \"3000\", expected u16 at line 1 column 14"},
        TypedCase{R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        TypedCase{R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        TypedCase{R"({"port":3000.0})",
                  "invalid type: floating point `3000.0`, expected u16 at line 1 column 14"},
        TypedCase{R"({"port":1e2})",
                  "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
        TypedCase{R"({"port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 12"},
        TypedCase{R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        TypedCase{R"({"tags":[null]})", "invalid type: null, expected a string at line 1 column 13"},
        TypedCase{"true", "invalid type: boolean `true`, expected struct Net at line 1 column 4"},
        TypedCase{"\"hello\"", "invalid type: string \"hello\", expected struct Net at line 1 column 7"},
        // Containers are not entered: the error stands before the bracket.
        TypedCase{R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        TypedCase{R"([{"port":1}])", "invalid type: map, expected u16 at line 1 column 1"},
        // Record-level errors.
        TypedCase{R"({"Port":1})",
                  "unknown field `Port`, expected one of `port`, `name`, `tags`, `mode` at line 1 column 7"},
        TypedCase{R"({"port":1,"port" :2})", "duplicate field `port` at line 1 column 17"},
        TypedCase{R"({"port":null,"port":null})", "duplicate field `port` at line 1 column 19"},
        TypedCase{R"({"port":1})", "missing field `name` at line 1 column 10"},
        TypedCase{"{\"port\":1 \n }\n", "missing field `name` at line 2 column 2"},
        TypedCase{R"({"name":"a","mode":true})",
                  "data did not match any variant of untagged enum Mode at line 1 column 24"},
        TypedCase{R"({"mode":true,"name":"a"})",
                  "data did not match any variant of untagged enum Mode at line 1 column 12"},
        TypedCase{R"([1,"a"])", "invalid length 2, expected struct Net with 4 elements at line 1 column 7"},
        TypedCase{"[]", "invalid length 0, expected struct Net with 4 elements at line 1 column 2"},
        TypedCase{R"([1,"a",null,null,5])", "trailing characters at line 1 column 18"},
        TypedCase{R"([1,"a",null,null,])", "trailing comma at line 1 column 18"},
        TypedCase{R"([1,"a",null,null x])", "expected `,` or `]` at line 1 column 18"},
        // A number that runs on is malformed where it ends, not a floating number of a wrong type.
        TypedCase{R"({"port":1.0.0,"name":"a"})", "expected `,` or `}` at line 1 column 12"},
        // Syntax errors keep the reader's words; the first problem in reading order wins.
        TypedCase{R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        TypedCase{R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        TypedCase{R"({"port" 1})", "expected `:` at line 1 column 9"},
        TypedCase{R"({"port":"x", ])", "invalid type: string \"x\", expected u16 at line 1 column 11"},
        TypedCase{R"({"port":1,,})", "key must be a string at line 1 column 11"},
        TypedCase{"", "EOF while parsing a value at line 1 column 0"},
        TypedCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

TEST(TypedRead, UnreadValuesAreSkippedWithTheirNesting) {
    // Only method is read. The other values, with their nested arrays and objects, must be passed
    // over by next_key so the object still closes and finish finds nothing left.
    Cursor cur(R"({"extra":[1,{"x":null}],"method":"ping","more":{"a":[[]]}})");
    std::optional<std::string> method;
    ASSERT_TRUE(cur.begin_object("struct JsonRpcRequest"));
    while (auto key = cur.next_key()) {
        if (*key == "method") method = cur.read_string();
    }
    EXPECT_TRUE(cur.end_object());
    EXPECT_TRUE(cur.finish());
    EXPECT_FALSE(cur.failed());
    EXPECT_EQ(method, "ping");
}

TEST(TypedRead, NestingLimitCoversTypedAndTreeReading) {
    // One level taken by the typed reader leaves 126 for the value read as a tree.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The object takes one level and the 126 arrays the rest, 127 in all, which reads without
    // error.
    const std::string ok_text = "{\"v\":" + nested(126) + "}";
    Cursor ok(ok_text);
    ok.begin_object("a map");
    while (ok.next_key()) ok.read_value();
    ok.end_object();
    EXPECT_TRUE(ok.finish());

    const std::string deep_text = "{\"v\":" + nested(127) + "}";
    Cursor deep(deep_text);
    deep.begin_object("a map");
    while (deep.next_key()) deep.read_value();
    EXPECT_TRUE(deep.failed());
    // The prefix {"v": fills columns 1 to 5, so the 127th bracket, the 128th level, sits at column
    // 132 where reading stops.
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 132");
}

TEST(TypedMessages, UnknownFieldListsTheFields) {
    constexpr std::array<std::string_view, 2> two = {"client", "server"};
    constexpr std::array<std::string_view, 1> one = {"a"};
    // Two names are joined with "or", a single name stands alone, and an empty list has its own
    // wording.
    EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `client` or `server`");
    EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
    EXPECT_EQ(unknown_field("x", std::span<const std::string_view>{}),
              "unknown field `x`, there are no fields");
}

TEST(TypedMessages, ChecksOnTreeValues) {
    EXPECT_EQ(expect_string(boost::json::value(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(*expect_unsigned(boost::json::value(std::uint64_t{7}), 65535, "u16"), 7u);
    EXPECT_EQ(expect_unsigned(boost::json::value(std::uint64_t{65536}), 65535, "u16").error(),
              "invalid value: integer `65536`, expected u16");
    // A negative integer is an invalid value, while a double is an invalid type.
    EXPECT_EQ(expect_unsigned(boost::json::value(-1), 65535, "u16").error(),
              "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(expect_unsigned(boost::json::value(1.5), 65535, "u16").error(),
              "invalid type: floating point `1.5`, expected u16");
    EXPECT_EQ(expect_bool(boost::json::value("x")).error(), "invalid type: string \"x\", expected a boolean");
    boost::json::object obj{{"a", 1}, {"b", 2}};
    // The object keeps insertion order, so its first key "a" is the one reported.
    EXPECT_TRUE(expect_known_keys(obj, net_fields).error().starts_with("unknown field `a`"));
}

}  // namespace
}  // namespace corvantis::json

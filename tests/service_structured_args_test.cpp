// The JSON readers of series requests: every refusal in its check order, and what the accepted
// members become (lists split at commas, cursors split at their first colon, numbers as text).
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "service/structured_args.hpp"

namespace corvantis::service {
namespace {

Parsed<SeriesRequest> read(std::string_view text) {
    auto value = json::read_value(text);
    EXPECT_TRUE(value) << text;
    return read_series_request(*value);
}

// Each body is built to trip more than one check, so only the first check reached is reported. For
// example, {"type":"client","to":"","tag":5} also has a bad tag, but the from/to refusal wins. A
// present but empty "to" still counts, while a null "type" counts as missing.
TEST(SeriesRequestReader, RefusesInCheckOrder) {
    struct Case {
        std::string_view body;
        std::string_view message;
    };
    // The order the table pins is: body kind, type, from/to, tag, after, fields, then samples,
    // limit, tag_contains and time. {"after":["a"],"fields":5} shows that a malformed cursor is
    // refused before the kind of fields is looked at.
    const Case cases[] = {
        {R"([1])", "request body must be a JSON object"},
        {R"("x")", "request body must be a JSON object"},
        {R"({})", "missing required argument: type"},
        {R"({"type":null,"from":"x"})", "missing required argument: type"},
        {R"({"type":5})", "argument 'type' must be a string"},
        {R"({"type":"client","to":"","tag":5})", "series does not accept from or to"},
        {R"({"type":"client","from":0})", "series does not accept from or to"},
        {R"({"type":"client","tag":["a",1]})", "argument 'tag' must be a string or an array of strings"},
        {R"({"type":"client","tag":{}})", "argument 'tag' must be a string or an array of strings"},
        {R"({"type":"client","after":""})", "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE"},
        {R"({"type":"client","after":"a:1,"})", "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE"},
        {R"({"type":"client","after":["a"],"fields":5})", "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE"},
        // Every element's kind is checked before any element is split.
        {R"({"type":"client","after":["a",5]})", "argument 'after' must be a string or an array of strings"},
        {R"({"type":"client","after":7})", "argument 'after' must be a string or an array of strings"},
        {R"({"type":"client"})", "missing required argument: fields"},
        {R"({"type":"client","fields":null})", "missing required argument: fields"},
        {R"({"type":"client","fields":[true]})", "argument 'fields' must be a string or an array of strings"},
        {R"({"type":"client","fields":"lost","samples":true})", "argument 'samples' must be a string"},
        {R"({"type":"client","fields":"lost","limit":[1]})", "argument 'limit' must be a string"},
        {R"({"type":"client","fields":"lost","tag_contains":5})", "argument 'tag_contains' must be a string"},
        {R"({"type":"client","fields":"lost","time":false})", "argument 'time' must be a string"},
    };
    // ASSERT_FALSE ends the test at the first body that is wrongly accepted, so error() is only
    // read from a refusal.
    for (const auto& c : cases) {
        auto result = read(c.body);
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.message) << c.body;
    }
}

// Accepted bodies may carry "from":null and unknown members; both are ignored. A tag array is
// joined and then split at commas, so ["a,b","c"] becomes a, b and c.
TEST(SeriesRequestReader, ReadsListsCursorsAndNumbers) {
    auto full = read(R"({"type":"client","from":null,"tag":["a,b","c"],"fields":["lost","sent"],
        "after":"x:42,y:00000000000000ff:7","samples":30,"limit":-3,"tag_contains":"ed","time":"offset",
        "unknown":[1]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->type, "client");
    EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(full->fields, (std::vector<std::string>{"lost", "sent"}));
    // The after string splits at commas first and then each item at its first colon only. So
    // "y:00000000000000ff:7" keeps "00000000000000ff:7" whole as its second part.
    EXPECT_EQ(full->cursors, (std::vector<SeriesCursorText>{{"x", "42"}, {"y", "00000000000000ff:7"}}));
    // JSON numbers come back as text and are not range-checked here, so -3 reaches the request as
    // "-3".
    EXPECT_EQ(full->samples, "30");
    EXPECT_EQ(full->limit, "-3");
    EXPECT_EQ(full->tag_contains, "ed");
    EXPECT_EQ(full->time, "offset");

    // Empty arrays: one empty tag (the joined text is ""), no cursors; a doubled comma keeps its
    // empty item; an array element is one cursor even when it holds a comma.
    auto edges =
        read(R"({"type":"server","tag":[],"after":["a:1,2"],"fields":"x,,y","samples":5.0,"limit":1e2})");
    // tag [] yields one empty tag, while a missing tag (see `none` below) yields no tags at all.
    ASSERT_TRUE(edges) << edges.error();
    EXPECT_EQ(edges->tags, (std::vector<std::string>{""}));
    EXPECT_EQ(edges->cursors, (std::vector<SeriesCursorText>{{"a", "1,2"}}));
    EXPECT_EQ(edges->fields, (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(edges->samples, "5.0");
    // Floating-point numbers are written from their value, not their source text, so 1e2 becomes
    // "100.0". The integer 30 above stays "30".
    EXPECT_EQ(edges->limit, "100.0");

    // An empty after array gives no cursors, and absent optional members stay unset rather than
    // becoming empty strings.
    auto none = read(R"({"type":"client","fields":"lost","after":[]})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->tags.empty());
    EXPECT_TRUE(none->cursors.empty());
    EXPECT_FALSE(none->samples || none->limit || none->tag_contains || none->time);
}

// split_commas trims nothing and keeps every empty piece, including the one an empty string or a
// trailing comma produces. split_cursor_item accepts an empty first part but gives nullopt when
// there is no colon.
TEST(SeriesRequestReader, SplitsCommasAndCursorItems) {
    EXPECT_EQ(split_commas(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_commas("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_commas(" a "), (std::vector<std::string>{" a "}));
    EXPECT_EQ(split_cursor_item(":42"), (SeriesCursorText{"", "42"}));
    EXPECT_EQ(split_cursor_item("edge-1:0123456789abcdef:42"),
              (SeriesCursorText{"edge-1", "0123456789abcdef:42"}));
    EXPECT_EQ(split_cursor_item("edge-1"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::service

// The query-string decoder and record reader.
#include <gtest/gtest.h>

#include "handlers/query_string.hpp"
#include "service/contracts.hpp"

namespace corvantis::handlers {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case lists the expected pairs in query order. An unescaped '+' becomes a space, so an
// offset like "+01:00" must arrive as "%2B". A malformed or cut-off percent escape ("%zz", "%4",
// "%") stays as written. Decoded bytes that are not valid UTF-8 become one U+FFFD (EF BF BD), so
// "%E2%82A" gives the replacement followed by "A". Empty segments between '&' add no pair, only
// the first '=' splits key from value, and repeated keys are all kept.
TEST(HandlersQueryString, DecodesLikeAForm) {
    struct Case {
        std::string_view query;
        Pairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"from=2024-01-01T00:00:00+01:00", {{"from", "2024-01-01T00:00:00 01:00"}}},
        {"from=2024-01-01T00:00:00%2B01:00", {{"from", "2024-01-01T00:00:00+01:00"}}},
        {"t%61g=x%20y", {{"tag", "x y"}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%", {{"a", "%"}}},
        {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
        {"a=%E2%82", {{"a", "\xEF\xBF\xBD"}}},
        {"a=%E2%82A",
         {{"a",
           "\xEF\xBF\xBD"
           "A"}}},
        {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    };
    // Streaming the query labels a failing case, since the table has no other name for it.
    for (const auto& c : cases) EXPECT_EQ(decode_query_pairs(c.query), c.pairs) << c.query;
}

// The refusals are checked against the whole record of a contract, not against what its operation
// uses. Keys match case-sensitively, so "TYPE" and "Type" are dropped like "junk". A bare "type"
// counts as present, and so does "type=".
TEST(HandlersQueryString, ReadsRecordsWithTheirRefusals) {
    namespace contract = service::contract;
    struct Case {
        std::string_view query;
        service::ArgumentContract contract;
        std::string refusal;  // empty: accepted
    };
    // An empty refusal means the case must be accepted; any other value is the exact text expected
    // from error().
    const Case cases[] = {
        {"", contract::tags, "missing field `type`"},
        {"type=a&type=a", contract::tags, "duplicate field `type`"},
        {"type=", contract::tags, ""},
        {"type", contract::tags, ""},
        {"type=client", contract::latest, "missing field `tag`"},
        {"", contract::latest, "missing field `tag`"},
        {"type=a&type=b", contract::latest,
         "duplicate field `type`"},  // duplicate wins over missing tag
        {"tag=t&type=client&limit=1&limit=2", contract::latest, "duplicate field `limit`"},
        {"tag=t&type=client&TYPE=x&Type=y&junk&junk=1", contract::latest, ""},
        {"tag=t&type=x", contract::changes, "missing field `field`"},
        {"type=client", contract::series, "missing field `fields`"},
        {"type=client&fields=sent&tag=a&tag=b&after=x&after=y", contract::series, ""},
        // Fields a tool must send are optional here: their handler or operation refuses them itself.
        {"tag=t&type=client", contract::sequence, ""},
        {"type=client", contract::correlated, ""},
        // A field the operation never takes is still a field of the record.
        {"type=client&from=1&from=2", contract::health, "duplicate field `from`"},
    };
    for (const auto& c : cases) {
        const auto read = read_query_arguments(c.query, c.contract);
        if (c.refusal.empty()) {
            EXPECT_TRUE(read.has_value()) << c.query << ": " << read.error();
        } else {
            // If the read wrongly succeeds, an empty string is compared instead, so the case fails
            // by mismatch rather than by reading error() of a success.
            EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.query;
        }
    }
    // An empty "limit=" stays present as "", which is distinct from the absent limit (nullopt)
    // checked just below, so the handler sees that it was given.
    auto latest = read_query_arguments("tag=a&type=b&limit=", contract::latest);
    ASSERT_TRUE(latest);
    EXPECT_EQ(service::TagLimitArguments::of(*latest).limit, std::optional<std::string>(""));
    auto no_limit = read_query_arguments("tag=a&type=b", contract::latest);
    EXPECT_EQ(service::TagLimitArguments::of(*no_limit).limit, std::nullopt);
    // A query-string refusal is a plain-text 400 whose body adds a fixed prefix to the reader's
    // message, unlike the JSON bodies handlers send.
    const auto refusal = query_refusal_response("missing field `tag`");
    EXPECT_EQ(refusal.status, 400u);
    EXPECT_EQ(refusal.body, "Failed to deserialize query string: missing field `tag`");
    EXPECT_EQ(refusal.headers.find("content-type"),
              std::optional<std::string_view>("text/plain; charset=utf-8"));
}

// Repeated tags add their items; each repeated cursor is one item, split at its first colon.
TEST(HandlersQueryString, RepeatableSeriesFieldsCollectEveryValue) {
    // Items are split at commas and empty items are kept: "tag=a,b" then "tag=" gives a, b, "".
    // Each "after" is one cursor split only at its first colon, so "d:ff:3" gives {"d", "ff:3"}.
    auto values = read_query_arguments("type=client&tag=a,b&fields=x,,y&tag=&after=c:1,2&after=d:ff:3",
                                       service::contract::series);
    ASSERT_TRUE(values);
    auto request = service::SeriesRequest::of(*values);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->tags, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(request->fields, (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(request->cursors, (std::vector<service::SeriesCursorText>{{"c", "1,2"}, {"d", "ff:3"}}));

    // The record reader accepts "nocolon" as text; only SeriesRequest::of refuses it, because the
    // cursor has no colon.
    auto bad =
        read_query_arguments("type=client&fields=x&after=c:1&after=nocolon", service::contract::series);
    ASSERT_TRUE(bad);
    EXPECT_EQ(service::SeriesRequest::of(*bad).error(), "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE");
}

}  // namespace
}  // namespace corvantis::handlers

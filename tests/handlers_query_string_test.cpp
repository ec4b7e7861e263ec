// The query-string decoder and record reader.
#include <gtest/gtest.h>

#include "handlers/query_string.hpp"

namespace corvantis::handlers {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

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
    for (const auto& c : cases) EXPECT_EQ(decode_query_pairs(c.query), c.pairs) << c.query;
}

TEST(HandlersQueryString, ReadsRecordsWithTheirRefusals) {
    struct Case {
        std::string_view query;
        const QueryRecordSpec* spec;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"", &query_records::tags, "missing field `type`"},
        {"type=a&type=a", &query_records::tags, "duplicate field `type`"},
        {"type=", &query_records::tags, ""},
        {"type", &query_records::tags, ""},
        {"type=client", &query_records::latest, "missing field `tag`"},
        {"", &query_records::latest, "missing field `tag`"},
        {"type=a&type=b", &query_records::latest,
         "duplicate field `type`"},  // duplicate wins over missing tag
        {"tag=t&type=client&limit=1&limit=2", &query_records::latest, "duplicate field `limit`"},
        {"tag=t&type=client&TYPE=x&Type=y&junk&junk=1", &query_records::latest, ""},
        {"tag=t&type=x", &query_records::changes, "missing field `field`"},
        {"type=client", &query_records::series, "missing field `fields`"},
        {"type=client&fields=sent&tag=a&tag=b&after=x&after=y", &query_records::series, ""},
    };
    for (const auto& c : cases) {
        const auto read = read_query_record(c.query, *c.spec);
        if (c.refusal.empty()) {
            EXPECT_TRUE(read.has_value()) << c.query << ": " << read.error();
        } else {
            EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.query;
        }
    }
    const auto latest = read_tag_type_limit_query("tag=a&type=b&limit=", query_records::latest);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->limit, std::optional<std::string>(""));
    const auto no_limit = read_tag_type_limit_query("tag=a&type=b", query_records::latest);
    EXPECT_EQ(no_limit->limit, std::nullopt);
    const auto refusal = query_refusal_response("missing field `tag`");
    EXPECT_EQ(refusal.status, 400u);
    EXPECT_EQ(refusal.body, "Failed to deserialize query string: missing field `tag`");
    EXPECT_EQ(refusal.headers.find("content-type"),
              std::optional<std::string_view>("text/plain; charset=utf-8"));
}

}  // namespace
}  // namespace corvantis::handlers

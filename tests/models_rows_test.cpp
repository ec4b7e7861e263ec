// Records as rows of unsigned 64-bit columns: the column order, the value rules and the traits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/records.hpp"
#include "models_fixtures.hpp"

namespace {

using namespace corvantis::models;

TEST(Rows, ClientColumnsFollowDeclarationOrder) {
    // The two stale values must be replaced rather than appended to, or the size check below would
    // not see 22 columns.
    std::vector<std::uint64_t> row{99, 98};  // stale content is replaced
    fill_row(models_test::sample_client(), row);
    ASSERT_EQ(row.size(), 22u);
    // Column 0 is the timestamp in nanoseconds. The timestamp tests give 1'704'067'200'000'000'000
    // for 2024-01-01T00:00:00Z, so this is that instant plus 123456789 ns.
    EXPECT_EQ(row[0], 1'704'067'200'123'456'789u);
    // The fixture puts i in field i, so each of columns 2 to 21 equals its index. Column 1 is the
    // exception and reads 0. from_columns must then rebuild an equal record from exactly these 22
    // values.
    for (std::uint64_t i = 1; i < 22; ++i)
        EXPECT_EQ(row[i], i == 1 ? 0 : i) << i;  // fixture: field i holds i
    EXPECT_EQ(from_columns<ClientStats>(row), models_test::sample_client());
}

TEST(Rows, ServerTimestampAndEventColumns) {
    std::vector<std::uint64_t> row;
    fill_row(models_test::sample_server(), row);
    // An all-ones column is the signed value -1 read as unsigned, which is how a negative
    // timestamp travels in an unsigned row. Column 1 holds the event code 1, which reads back as
    // Final. The last column is the largest unsigned 64-bit value, written in decimal.
    const std::vector<std::uint64_t> expected{0xFFFF'FFFF'FFFF'FFFFu,     1, 2, 3, 4, 5, 6, 7,
                                              18'446'744'073'709'551'615u};
    EXPECT_EQ(row, expected);
    EXPECT_EQ(from_columns<ServerStats>(row), models_test::sample_server());  // negative timestamp survives
}

// Only code 1 maps to Final. Any other code, 7 here, falls back to Stats instead of failing, so a
// bad event column never throws.
TEST(Rows, EventColumnOtherThanOneReadsAsStats) {
    // Nine columns is the ServerStats width; every column but the event column stays zero.
    std::vector<std::uint64_t> row(9, 0);
    row[1] = 7;
    EXPECT_EQ(from_columns<ServerStats>(row).event, EventKind::Stats);
    row[1] = 1;
    EXPECT_EQ(from_columns<ServerStats>(row).event, EventKind::Final);
}

// ClientStats needs 22 columns, so 21 throws. After two push_backs the row has 23 columns: field
// 21 takes the value 21, and the extra 22 is ignored.
TEST(Rows, ShortRowIsAnInternalFaultLongRowIsCut) {
    std::vector<std::uint64_t> row(21, 5);
    EXPECT_THROW(from_columns<ClientStats>(row), InternalFault);
    row.push_back(21);
    row.push_back(22);
    const ClientStats c = from_columns<ClientStats>(row);
    EXPECT_EQ(c.icmp_network_unreachable, 21u);
    // An empty row is short for any record type, so it throws as well.
    EXPECT_THROW(from_columns<ServerStats>(std::vector<std::uint64_t>{}), InternalFault);
}

// This checks that the traits tables agree with each other and with the record's layout. Setting
// field i through set must light up only column i. The Counter and Gauge member-pointer tables
// must list their fields in field order, under the same names.
template <class T>
void expect_traits_consistent() {
    using Traits = RecordTraits<T>;
    // counters advances only on Counter fields, so the k-th entry of counter_names and counters
    // must be the k-th Counter field in field order.
    std::size_t counters = 0;
    std::size_t gauges = 0;
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        // set then get reaches the same field the name says
        T data{};
        Traits::set(data, i, 1);
        std::vector<std::uint64_t> row;
        fill_row(data, row);
        for (std::size_t j = 0; j < Traits::field_count; ++j)
            EXPECT_EQ(row[j], j == i ? 1u : 0u) << i << " " << j;
        if (Traits::field_kinds[i] == FieldKind::Counter) {
            EXPECT_EQ(Traits::counter_names[counters], Traits::field_names[i]);
            EXPECT_EQ(data.*Traits::counters[counters], 1u);
            ++counters;
        }
        if (Traits::field_kinds[i] == FieldKind::Gauge) ++gauges;
    }
    EXPECT_EQ(counters, Traits::counter_count);
    EXPECT_EQ(gauges, Traits::gauge_count);
    // Each gauge member pointer is tested by value. Its field is set to 42 while the rest stay
    // zero, so the only column that reads 42 is the one the pointer writes. That column's name
    // must match the gauge's name.
    for (std::size_t g = 0; g < Traits::gauge_count; ++g) {
        T data{};
        data.*Traits::gauges[g] = 42;
        std::vector<std::uint64_t> row;
        fill_row(data, row);
        for (std::size_t i = 0; i < Traits::field_count; ++i) {
            if (row[i] == 42) {
                EXPECT_EQ(Traits::field_names[i], Traits::gauge_names[g]);
            }
        }
    }
}

// The spot checks pin the last column of each record: index 21 for ClientStats and index 8 for
// ServerStats.
TEST(Rows, TraitsNamesKindsAndMembersAgree) {
    expect_traits_consistent<ClientStats>();
    expect_traits_consistent<ServerStats>();
    EXPECT_EQ(RecordTraits<ClientStats>::field_names[21], "icmp_network_unreachable");
    EXPECT_EQ(RecordTraits<ServerStats>::field_names[8], "send_error");
}

}  // namespace

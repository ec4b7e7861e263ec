// Column block codec throughput and size on probe-like data: encoding (push and finish), decoding whole
// columns, single-row random access, and reads of the open block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "probe_data.hpp"
#include "storage/codec/codec.hpp"

namespace {

using corvantis::storage::BlockEncoder;
using corvantis::storage::ColumnarBlock;
using u64 = std::uint64_t;

// Divisible by each block size registered below (64, 256, 1024), so encode_all yields 128, 32 or 8
// full blocks and drops no row.
constexpr std::size_t sample_count = 1 << 13;  // 8192 rows: input stays in cache, so the codec is measured

// All rows of one record type, row after row.
struct RowTable {
    // Row width; rows() divides by it, so it must be set before any row is read.
    std::size_t columns = 0;
    // Row-major: row i occupies values[i * columns] up to values[(i + 1) * columns - 1].
    std::vector<u64> values;

    // Integer division; the table builders only append whole rows, so nothing is truncated.
    [[nodiscard]] std::size_t rows() const { return values.size() / columns; }
    // No bounds check: i must be below rows(). With 9 columns, row 2 is values[18] through
    // values[26].
    [[nodiscard]] std::span<const u64> row(std::size_t i) const {
        return std::span(values).subspan(i * columns, columns);
    }
};

const RowTable& client_table() {
    // Built once, on the first call, through a function-local static and reused by every later
    // call. Each benchmark calls table_for before its loop, so generating samples never falls
    // inside a timed loop.
    static const RowTable table = [] {
        RowTable t{corvantis::bench::probe_client_columns, {}};
        for (const auto& s : corvantis::bench::generate_client_samples(sample_count)) {
            const auto row = corvantis::bench::client_row(s);
            t.values.insert(t.values.end(), row.begin(), row.end());
        }
        return t;
    }();
    return table;
}

const RowTable& server_table() {
    static const RowTable table = [] {
        RowTable t{corvantis::bench::probe_server_columns, {}};
        for (const auto& s : corvantis::bench::generate_server_samples(sample_count)) {
            const auto row = corvantis::bench::server_row(s);
            t.values.insert(t.values.end(), row.begin(), row.end());
        }
        return t;
    }();
    return table;
}

// Arg 0 of every benchmark is the row width: 22 for client records, 9 for server records.
const RowTable& table_for(std::int64_t columns) {
    // Any width other than 22 selects the server table, so an unregistered width still runs, on
    // 9-column data.
    return columns == 22 ? client_table() : server_table();
}

void fill(BlockEncoder& encoder, const RowTable& table, std::size_t first, std::size_t count) {
    // Row indices wrap modulo rows(): with 8192 rows, first 8190 and count 4 push rows 8190, 8191,
    // 0 and 1.
    for (std::size_t i = 0; i < count; ++i) encoder.push(table.row((first + i) % table.rows()));
}

// Every block of the generated data, for decode benchmarks and the size figure.
std::vector<ColumnarBlock> encode_all(const RowTable& table, std::size_t block_rows) {
    std::vector<ColumnarBlock> blocks;
    BlockEncoder encoder(table.columns, block_rows);
    // Only full blocks are emitted; a remainder smaller than block_rows would be skipped.
    for (std::size_t first = 0; first + block_rows <= table.rows(); first += block_rows) {
        fill(encoder, table, first, block_rows);
        blocks.push_back(encoder.finish());
        // Clears the encoder so the next block starts with no rows. BM_FinishBlock calls finish
        // repeatedly on one fill, so finish does not do this.
        encoder.reset();
    }
    return blocks;
}

void set_size_counters(benchmark::State& state, const std::vector<ColumnarBlock>& blocks,
                       std::size_t columns) {
    double bytes = 0;
    double records = 0;
    for (const auto& b : blocks) {
        bytes += static_cast<double>(b.bytes.size());
        records += static_cast<double>(b.records);
    }
    state.counters["bytes_per_record"] = bytes / records;
    // raw_ratio compares a raw row of 8 bytes per value with the encoded size: 22 columns are 176
    // raw bytes, so 44 encoded bytes per record gives 4.
    state.counters["raw_ratio"] = static_cast<double>(columns * 8) / (bytes / records);
}

// Args: row width, block rows.
void BM_EncodeBlock(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto block_rows = static_cast<std::size_t>(state.range(1));
    BlockEncoder encoder(table.columns, block_rows);
    std::size_t first = 0;
    for (auto _ : state) {
        fill(encoder, table, first, block_rows);
        ColumnarBlock block = encoder.finish();
        benchmark::DoNotOptimize(block.bytes.data());
        encoder.reset();
        // Advances to the next slice, so successive iterations encode different rows rather than
        // one cached block.
        first = (first + block_rows) % table.rows();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block_rows));
    // Sizes come from a separate encoding after the timed loop, so measuring them costs no
    // iteration time.
    set_size_counters(state, encode_all(table, block_rows), table.columns);
}

void BM_PushRows(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto block_rows = static_cast<std::size_t>(state.range(1));
    BlockEncoder encoder(table.columns, block_rows);
    std::size_t first = 0;
    for (auto _ : state) {
        fill(encoder, table, first, block_rows);
        // Keeps the pushes observable without finishing, so only the cost of pushing is timed;
        // reset follows each fill.
        benchmark::DoNotOptimize(encoder.rows());
        encoder.reset();
        first = (first + block_rows) % table.rows();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block_rows));
}

// Packing a full open block into its bytes.
void BM_FinishBlock(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto block_rows = static_cast<std::size_t>(state.range(1));
    BlockEncoder encoder(table.columns, block_rows);
    // Filled once outside the loop and never reset, so every iteration packs the same full open
    // block.
    fill(encoder, table, 0, block_rows);
    for (auto _ : state) {
        ColumnarBlock block = encoder.finish();
        benchmark::DoNotOptimize(block.bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block_rows));
}

// Every column of every block, into one reused buffer.
void BM_DecodeAllColumns(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto blocks = encode_all(table, static_cast<std::size_t>(state.range(1)));
    std::vector<u64> out;
    std::size_t next = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const ColumnarBlock& block = blocks[next];
        // Blocks are taken round-robin, so the decode does not see the same block on every
        // iteration.
        next = (next + 1) % blocks.size();
        for (u64 c = 0; c < block.columns; ++c) {
            // clear keeps the vector's capacity, so once it has grown the decodes reuse the same
            // storage.
            out.clear();
            corvantis::storage::decode_column_into(block, c, out);
            benchmark::DoNotOptimize(out.data());
        }
        // Items count decoded rows, not iterations; every block from encode_all holds block_rows
        // rows.
        rows += static_cast<std::int64_t>(block.records);
    }
    state.SetItemsProcessed(rows);
}

void BM_DecodeTimestamps(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto blocks = encode_all(table, static_cast<std::size_t>(state.range(1)));
    std::vector<u64> out;
    std::size_t next = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const ColumnarBlock& block = blocks[next];
        next = (next + 1) % blocks.size();
        out.clear();
        // Decodes column 0 only, for comparison with the cost of decoding every column.
        corvantis::storage::decode_column_into(block, 0, out);
        benchmark::DoNotOptimize(out.data());
        rows += static_cast<std::int64_t>(block.records);
    }
    state.SetItemsProcessed(rows);
}

// One whole row at a pseudo-random position: one column walk per column.
void BM_RowAtPosition(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto block_rows = static_cast<u64>(state.range(1));
    const auto blocks = encode_all(table, block_rows);
    // Fixed seed, so each run draws the same sequence of blocks and positions.
    corvantis::bench::ProbeRng rng(1);
    for (auto _ : state) {
        const ColumnarBlock& block = blocks[rng.below(blocks.size())];
        // Every block from encode_all holds exactly block_rows records, so any position below
        // block_rows is in range.
        const u64 position = rng.below(block_rows);
        for (u64 c = 0; c < block.columns; ++c) {
            benchmark::DoNotOptimize(corvantis::storage::column_value_at(block, c, position));
        }
    }
    // One item per row read, although each row costs block.columns lookups.
    state.SetItemsProcessed(state.iterations());
}

// Reading every column of an open block of block_rows - 1 rows: straight from its unpacked entries
// (Arg 2 = 0) or by finishing a copy and decoding that (Arg 2 = 1).
void BM_ReadOpenBlock(benchmark::State& state) {
    const RowTable& table = table_for(state.range(0));
    const auto block_rows = static_cast<std::size_t>(state.range(1));
    const bool by_finish = state.range(2) != 0;
    BlockEncoder encoder(table.columns, block_rows);
    // One row short of block_rows, so the block stays open instead of being full.
    fill(encoder, table, 0, block_rows - 1);
    std::vector<u64> out;
    for (auto _ : state) {
        if (by_finish) {
            // Finishes the open encoder on every iteration without a reset, so both modes read the
            // same block_rows - 1 rows.
            const ColumnarBlock block = encoder.finish();
            for (u64 c = 0; c < block.columns; ++c) {
                out.clear();
                corvantis::storage::decode_column_into(block, c, out);
                benchmark::DoNotOptimize(out.data());
            }
        } else {
            for (u64 c = 0; c < encoder.columns(); ++c) {
                out.clear();
                // This overload reads the encoder's unpacked entries directly, with no packing
                // step.
                corvantis::storage::decode_column_into(encoder, c, out);
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block_rows - 1));
}

void kinds_and_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"columns", "block"});
    // Six combinations: each row width with 64, 256 and 1024 rows per block.
    for (int columns : {22, 9}) {
        for (int rows : {64, 256, 1024}) b->Args({columns, rows});
    }
}

BENCHMARK(BM_EncodeBlock)->Apply(kinds_and_sizes);
BENCHMARK(BM_PushRows)->Apply(kinds_and_sizes);
BENCHMARK(BM_FinishBlock)->Apply(kinds_and_sizes);
BENCHMARK(BM_DecodeAllColumns)->Apply(kinds_and_sizes);
// Only 256-row blocks, for both widths.
BENCHMARK(BM_DecodeTimestamps)->ArgNames({"columns", "block"})->Args({22, 256})->Args({9, 256});
BENCHMARK(BM_RowAtPosition)->ArgNames({"columns", "block"})->Args({22, 256})->Args({9, 256});
BENCHMARK(BM_ReadOpenBlock)
    ->ArgNames({"columns", "block", "by_finish"})
    ->Args({22, 256, 0})
    ->Args({22, 256, 1});

}  // namespace
BENCHMARK_MAIN();

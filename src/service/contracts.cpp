// The argument records, each taken out of the values its contract read.
#include "service/contracts.hpp"

#include "service/structured_args.hpp"

namespace corvantis::service {

// Only "type" is read, the one argument of contract::tags; the text is kept as received and judged
// later.
TagsArguments TagsArguments::of(ArgumentValues& values) {
    return {.type = values.text("type")};
}

// One record serves latest, oldest and dump, whose contracts differ only in the fallback of limit.
// The limit is therefore kept as optional text, and no fallback is applied here.
TagLimitArguments TagLimitArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"), .type = values.text("type"), .limit = values.optional("limit")};
}

// seq is read as optional text like the others, because the route answers an absent seq itself
// before the parser sees it.
SequenceArguments SequenceArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"),
            .type = values.text("type"),
            .seq = values.optional("seq"),
            .limit = values.optional("limit"),
            .direction = values.optional("direction")};
}

TagArguments TagArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"), .type = values.text("type")};
}

SnapshotArguments SnapshotArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"),
            .type = values.text("type"),
            .limit = values.optional("limit"),
            .fields = values.optional("fields")};
}

// The read names and their order follow contract::range; from and to stay raw texts until
// parse_time_bounds reads them.
RangeArguments RangeArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"),
            .type = values.text("type"),
            .from = values.optional("from"),
            .to = values.optional("to"),
            .limit = values.optional("limit"),
            .direction = values.optional("direction"),
            .event = values.optional("event"),
            .fields = values.optional("fields")};
}

// field is read as a required text, matching contract::changes, and the other arguments are read
// as optional texts.
ChangesArguments ChangesArguments::of(ArgumentValues& values) {
    return {.tag = values.text("tag"),
            .type = values.text("type"),
            .field = values.text("field"),
            .min_delta = values.optional("min_delta"),
            .from = values.optional("from"),
            .to = values.optional("to"),
            .limit = values.optional("limit"),
            .direction = values.optional("direction"),
            .fields = values.optional("fields")};
}

OverviewArguments OverviewArguments::of(ArgumentValues& values) {
    return {.type = values.text("type"),
            .tag = values.optional("tag"),
            .tag_contains = values.optional("tag_contains"),
            .samples = values.optional("samples"),
            .from = values.optional("from"),
            .to = values.optional("to")};
}

// Every argument except type is optional here; defaults such as the 60 samples or the backward
// direction are applied later by the parsers or the operation.
EpisodesArguments EpisodesArguments::of(ArgumentValues& values) {
    return {.type = values.text("type"),
            .tag = values.optional("tag"),
            .tag_contains = values.optional("tag_contains"),
            .samples = values.optional("samples"),
            .from = values.optional("from"),
            .to = values.optional("to"),
            .field = values.optional("field"),
            .min_delta = values.optional("min_delta"),
            .min_value = values.optional("min_value"),
            .gap = values.optional("gap"),
            .limit = values.optional("limit"),
            .direction = values.optional("direction"),
            .kind = values.optional("kind")};
}

// tag and field are optional texts here because the operation refuses their absence itself after
// the type. min_delta and min_value may hold "auto".
CorrelatedArguments CorrelatedArguments::of(ArgumentValues& values) {
    return {.type = values.text("type"),
            .tag = values.optional("tag"),
            .tag_contains = values.optional("tag_contains"),
            .field = values.optional("field"),
            .samples = values.optional("samples"),
            .from = values.optional("from"),
            .to = values.optional("to"),
            .min_delta = values.optional("min_delta"),
            .min_value = values.optional("min_value"),
            .gap = values.optional("gap"),
            .skew_secs = values.optional("skew_secs"),
            .limit = values.optional("limit")};
}

// from and to are not read, since contract::health refuses them before anything else.
HealthArguments HealthArguments::of(ArgumentValues& values) {
    return {.type = values.text("type"),
            .tag = values.optional("tag"),
            .tag_contains = values.optional("tag_contains"),
            .samples = values.optional("samples"),
            .rtt_warn_ns = values.optional("rtt_warn_ns"),
            .limit = values.optional("limit")};
}

BucketsArguments BucketsArguments::of(ArgumentValues& values) {
    return {.type = values.text("type"),
            .field = values.optional("field"),
            .tag = values.optional("tag"),
            .tag_contains = values.optional("tag_contains"),
            .min_delta = values.optional("min_delta"),
            .min_value = values.optional("min_value"),
            .from = values.optional("from"),
            .to = values.optional("to"),
            .limit = values.optional("limit")};
}

// This is the one record whose reading can fail: any cursor item without a usable split aborts the
// whole request with the cursor form message.
Parsed<SeriesRequest> SeriesRequest::of(ArgumentValues& values) {
    SeriesRequest request;
    request.type = values.text("type");
    // The tag list is split only when given, so an absent tag leaves tags empty rather than
    // holding one empty item.
    if (auto tags = values.optional("tag")) request.tags = split_commas(*tags);
    // Every "after" item is read, in order, and each is split into its tag and the rest at the
    // first colon.
    for (const auto& item : values.items("after")) {
        auto cursor = split_cursor_item(item);
        if (!cursor) return std::unexpected(std::string(kSeriesCursorForm));
        request.cursors.push_back(std::move(*cursor));
    }
    // fields is read as required text and split at its commas, with empty items and repeats kept
    // for the operation to judge.
    request.fields = split_commas(values.text("fields"));
    request.samples = values.optional("samples");
    request.limit = values.optional("limit");
    request.tag_contains = values.optional("tag_contains");
    request.time = values.optional("time");
    return request;
}

}  // namespace corvantis::service

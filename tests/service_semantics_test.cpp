// The data-semantics document: its Markdown frame (title, sections, the numbered rules, the example
// records, the characters it may use) and the check list of statements it must make, each in the
// section where a reader looks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/collect.hpp"
#include "models/record_json.hpp"
#include "service/semantics.hpp"
#include "text/utf8.hpp"

namespace corvantis::service {
namespace {

// The exact first line of the document; the heading test also requires a blank line after it.
// Because it starts with "#", it is recorded among the headings like any other.
constexpr std::string_view kTitle = "# Corvantis Data Semantics";

// The fourteen level-2 titles in the order they must appear, without the "## " prefix.
// section_named compares whole titles, so the section names in kStatements and in the examples
// table must match these strings exactly.
constexpr std::string_view kSections[] = {
    "Tag naming conventions",
    "Record fields",
    "Interpretation rules",
    "Example records (illustrative)",
    "Client RTT percentile gauges (v1.2.0)",
    "Time-aware queries",
    "Change detection",
    "Overview",
    "Episodes",
    "Correlation",
    "Health",
    "Buckets",
    "Series",
    "Result format",
};

// Splits on LF only and returns views into the argument, so the text must outlive the result. A
// final LF adds no empty last line, an inner blank line comes back as an empty view, and an empty
// text gives no lines: "a\n\nb\n" gives "a", "", "b". A CR before an LF would stay inside its
// line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last line without an LF is still returned.
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        // Drops the line and its LF, so the next search starts at the following line.
        text.remove_prefix(end + 1);
    }
    return lines;
}

// One level-2 section (or the opening, with an empty title): its lines outside code blocks, and
// the code blocks it holds with their info strings.
struct Section {
    // The text after "## " in the heading line.
    std::string title;
    // The lines outside code blocks, each followed by an LF. Because the lines are joined this
    // way, a phrase that wraps across two lines of the document is not found when searched in
    // here.
    std::string prose;
    struct Block {
        // Whatever follows the three backticks of the opening fence, such as "json"; empty for a
        // bare fence.
        std::string info;
        // The lines between the fences, each followed by an LF, with the fence lines left out.
        std::string body;
    };
    std::vector<Block> blocks;
};

// Splits the document at its "## " headings; everything before the first one is the opening.
// Lines starting with "#" inside code blocks would not be headings, so fences are tracked.
struct ParsedDocument {
    std::vector<std::string> headings;  // every heading line outside code blocks, as written
    std::vector<Section> sections;      // sections[0] is the opening
    // False when the document ends inside a code block.
    bool fences_closed = true;
};

// Walks the lines once, sending each to the open block's body, to a new section or to the current
// section's prose.
ParsedDocument parse_document(std::string_view doc) {
    ParsedDocument out;
    // The opening section is created first, so sections[0] exists even when the document starts
    // with a heading.
    out.sections.push_back({});
    // Points at the block being filled. It stays valid because, while it is set, every line takes
    // the block branch, so nothing is pushed to sections or blocks until it is cleared.
    Section::Block* open = nullptr;
    // current is taken again on each line because a "## " line pushes a new section and makes it
    // the back.
    for (std::string_view line : lines_of(doc)) {
        Section& current = out.sections.back();
        // A line beginning with three backticks opens a block when none is open and closes the
        // open one otherwise. A closing fence with text after it is reported as a failure but
        // still closes the block.
        if (line.starts_with("```")) {
            if (open == nullptr) {
                current.blocks.push_back({std::string(line.substr(3)), {}});
                open = &current.blocks.back();
            } else {
                EXPECT_EQ(line, "```") << "a closing fence carries no info string";
                open = nullptr;
            }
            continue;
        }
        // Inside a block every line, including a "#" line, is body text: neither a heading nor
        // prose.
        if (open != nullptr) {
            open->body.append(line).append("\n");
            continue;
        }
        // Every "#" line is kept, including deeper levels such as "### ", so the heading test
        // fails on any heading it does not list.
        if (line.starts_with("#")) out.headings.emplace_back(line);
        // The "## " line opens a new section and belongs to no prose.
        if (line.starts_with("## ")) {
            out.sections.push_back({std::string(line.substr(3)), {}, {}});
            continue;
        }
        current.prose.append(line).append("\n");
    }
    // Set from whether a block was still open after the last line.
    out.fences_closed = open == nullptr;
    return out;
}

// Parsed once per process as a function-local static and shared by all tests. A fence failure
// raised inside parse_document is reported in whichever test calls this first.
const ParsedDocument& parsed() {
    static const ParsedDocument p = parse_document(semantics_document());
    return p;
}

// Returns the first section with exactly this title, or nullptr when none has it. The empty title
// finds the opening, which is always sections[0].
const Section* section_named(std::string_view title) {
    for (const Section& s : parsed().sections) {
        if (s.title == title) return &s;
    }
    return nullptr;
}

TEST(SemanticsDocument, HasTheTitleAndTheFourteenSectionsInOrderWithNoOtherHeadings) {
    const ParsedDocument& p = parsed();
    // The heading list only means something when every fence closed; otherwise the lines after an
    // open fence were taken into a block.
    ASSERT_TRUE(p.fences_closed);
    // The expected list is the title line followed by each title with its "## " prefix, as
    // parse_document records them.
    std::vector<std::string> expected{std::string(kTitle)};
    for (std::string_view title : kSections) expected.push_back("## " + std::string(title));
    // Compared as a whole, so order, exact wording and the absence of extra headings are all
    // checked at once.
    EXPECT_EQ(p.headings, expected);
    // The title is the very first line and is followed by a blank line.
    EXPECT_TRUE(semantics_document().starts_with(std::string(kTitle) + "\n\n"));
}

TEST(SemanticsDocument, HasOneNumberedListOfFourRulesUnderInterpretationRules) {
    // A numbered item is a line starting with digits and ". "; only the four rules may be one.
    std::vector<std::pair<std::string, std::string>> items;  // section, item number
    // Items are collected from every section, so a numbered line outside the rules section is
    // caught too.
    for (const Section& s : parsed().sections) {
        // Only prose lines are scanned, so numbered lines inside code blocks never count.
        for (std::string_view line : lines_of(s.prose)) {
            std::size_t digits = 0;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            // Leading digits followed by ". " make an item: "12. x" counts as item 12, while "1)
            // x" or a bare "1." does not.
            if (digits > 0 && line.substr(digits).starts_with(". ")) {
                items.emplace_back(s.title, std::string(line.substr(0, digits)));
            }
        }
    }
    // Exactly four items in the whole document, all in that section, numbered 1 to 4 in order.
    const std::vector<std::pair<std::string, std::string>> expected{{"Interpretation rules", "1"},
                                                                    {"Interpretation rules", "2"},
                                                                    {"Interpretation rules", "3"},
                                                                    {"Interpretation rules", "4"}};
    // Compared as one list, so section, numbering and order are checked together.
    EXPECT_EQ(items, expected);
    // The four items are consecutive lines: one list, not four.
    const auto lines = lines_of(section_named("Interpretation rules")->prose);
    // The search starts at the first line beginning "1. "; the lines before it are ignored.
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("1. "); });
    // Makes sure four lines follow the first item before first[i] reads them.
    ASSERT_GE(std::distance(first, lines.end()), 4);
    // Because lines_of keeps blank lines, a blank line between two items fails here.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(first[i].starts_with(std::to_string(i + 1) + ". ")) << first[i];
}

// The keys of an example in the order written.
std::vector<std::string> keys_in_order(const boost::json::object& object) {
    // boost::json::object keeps insertion order, so the keys come back in the order the reader met
    // them in the text.
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

TEST(SemanticsDocument, ExampleRecordsAreJsonInTheirKeyOrderAndRecordsTheCollectorWouldAnswer) {
    // The server key order the example must use.
    const std::vector<std::string> server_keys{"tag",        "event",        "sequence",         "timestamp",
                                               "uptime_ms",  "packets_sent", "packets_received", "send_error",
                                               "recv_error", "decode_error", "invalid_key"};
    std::vector<std::string> client_keys{"tag",
                                         "event",
                                         "sequence",
                                         "timestamp",
                                         "uptime_ms",
                                         "sent",
                                         "received",
                                         "lost",
                                         "duplicated",
                                         "reordered",
                                         "too_high",
                                         "too_low",
                                         "rtt_min_ns",
                                         "rtt_avg_ns",
                                         "rtt_max_ns",
                                         "icmp_host_unreachable",
                                         "icmp_network_unreachable",
                                         "icmp_port_unreachable",
                                         "send_error",
                                         "recv_error"};
    // Copied rather than referenced, so the insertion leaves client_keys unchanged.
    std::vector<std::string> percentile_keys = client_keys;
    // The percentile order is the client order with the four percentile keys inserted at index 15,
    // that is, after rtt_max_ns and before icmp_host_unreachable.
    percentile_keys.insert(percentile_keys.begin() + 15,
                           {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"});

    // One expected code block: the section that must hold it and its key order.
    struct Expected {
        std::string_view section;
        const std::vector<std::string>* keys;
    };
    // Blocks are matched by position: the server example and then the client example in the
    // examples section, then the percentile example in its own section.
    const Expected expected[] = {{"Example records (illustrative)", &server_keys},
                                 {"Example records (illustrative)", &client_keys},
                                 {"Client RTT percentile gauges (v1.2.0)", &percentile_keys}};

    // Gathers every block in document order, the opening's too, so an extra block anywhere changes
    // the count.
    std::vector<std::pair<std::string, const Section::Block*>> blocks;
    for (const Section& s : parsed().sections) {
        for (const auto& block : s.blocks) blocks.emplace_back(s.title, &block);
    }
    // Checked before the loop so expected is never indexed past its three entries.
    ASSERT_EQ(blocks.size(), std::size(expected));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Each iteration is traced with its index, so a failure names the block that broke.
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].first, expected[i].section);
        // The opening fence must read exactly "json".
        EXPECT_EQ(blocks[i].second->info, "json");
        // The block body is parsed by the json reader; on failure the assertion carries the
        // reader's error text and the iteration stops.
        auto object = json::read_object(blocks[i].second->body);
        ASSERT_TRUE(object) << object.error().to_string();
        // The keys must appear in the expected order, not merely be present.
        EXPECT_EQ(keys_in_order(*object), *expected[i].keys);
        // Every example is a "stats" record.
        EXPECT_EQ(object->at("event"), "stats");
        // The tag is one of the naming section's examples, written there in inline code.
        const std::string tag(object->at("tag").as_string());
        EXPECT_NE(section_named("Tag naming conventions")->prose.find("`" + tag + "`"), std::string::npos)
            << tag;

        // Without its sequence the example is a valid collect body, and the collector's own answer
        // for it holds the same values (so the timestamp has nine fractional digits and "Z").
        const std::uint64_t sequence = object->at("sequence").as_uint64();
        // The sequence is removed before parsing because a collect body does not carry one; it is
        // given back when the record is written again.
        boost::json::object body = *object;
        body.erase("sequence");
        const auto payload = models::parse_collect_payload(json::to_string(body));
        // A body the collector would reject fails here, with the parser's message.
        ASSERT_TRUE(payload) << payload.error();
        std::string answered;
        // The payload holds a client or a server record, and either is written back with the
        // example's sequence, as the collector would answer it.
        std::visit(
            [&](const auto& p) {
                models::append_record_json_with_sequence(answered, p.stats, p.tag, sequence);
            },
            payload->value);
        // A sender that omits the percentile gauges gets 0 stored for them.
        boost::json::object expected_answer = *object;
        // Only a client example, recognised by its rtt_avg_ns key, gets the zero percentile keys.
        // The percentile example already has them and keeps its own values.
        if (object->contains("rtt_avg_ns")) {
            for (const char* key : {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"}) {
                if (!expected_answer.contains(key)) expected_answer[key] = 0u;
            }
        }
        // Compared as text, so every value must read exactly as the collector renders it.
        EXPECT_EQ(answered, json::to_string(expected_answer));
    }
}

TEST(SemanticsDocument, UsesOnlyItsAllowedCharactersWithLfEndingsAndAFinalLf) {
    const std::string_view doc = semantics_document();
    // An empty document stops here, before back() is read.
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.back(), '\n');
    // Together with the line above: the document ends with exactly one LF and no trailing blank
    // line.
    EXPECT_FALSE(doc.ends_with("\n\n"));
    // Checked before the walk, which relies on whole UTF-8 sequences to step through the text.
    ASSERT_TRUE(text::is_valid(doc));
    // Beyond ASCII: the em dash, the two comparison signs, the minus sign, the multiplication sign.
    constexpr std::string_view allowed[] = {"\u2014", "\u2265", "\u2264", "\u2212", "\u00d7"};
    // Walks by byte position, one byte for ASCII and a whole sequence otherwise.
    std::size_t at = 0;
    while (at < doc.size()) {
        const auto byte = static_cast<unsigned char>(doc[at]);
        // Below 0x80 only LF and printable ASCII pass; tab, CR and DEL are reported.
        if (byte < 0x80) {
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F))
                << "control byte " << static_cast<int>(byte) << " at " << at;
            ++at;
            continue;
        }
        // A byte of 0x80 or more must start one of the allowed sequences, and the walk then moves
        // on by that sequence's length.
        const auto* match = std::find_if(std::begin(allowed), std::end(allowed),
                                         [&](std::string_view c) { return doc.substr(at).starts_with(c); });
        // ASSERT rather than EXPECT: with no match the position could not advance and the loop
        // would never end.
        ASSERT_NE(match, std::end(allowed))
            << "character not allowed at byte " << at << ": " << doc.substr(at, 4);
        at += match->size();
    }
}

// The statements every reader relies on, by section: the reviewer's check list. Each phrase must
// stand in that section word for word.
struct Statement {
    std::string_view section;  // empty: the opening paragraph
    // Searched as a plain substring of its section's prose, so it must lie within one line and
    // outside code blocks, with backticks, quotes and punctuation exactly as written.
    std::string_view phrase;
};

// The order of this list does not matter, and a section may have many phrases. Each phrase is
// looked up only in its own section, so moving a statement to another section fails even though
// the text is still in the document.
constexpr Statement kStatements[] = {
    {"", "statistics produced by `ostravane` processes"},
    {"", "over HTTP"},
    {"", "per-tag ring buffers"},
    {"", R"(two record types, selected with the `type` argument: "client")"},
    {"", R"(and "server")"},

    {"Tag naming conventions",
     "Server tags have the form `SITE_HOST`: the site identifier, an underscore, and the host"},
    {"Tag naming conventions",
     "Client tags have the form `LOCAL-REMOTE`: the `ostravane` client, a hyphen, and the `ostravane` server "
     "that it probes"},
    {"Tag naming conventions", "either server identifier"},
    {"Tag naming conventions", "`KRV2_OSTMARK`"},
    {"Tag naming conventions", "`HALDEN-OSTMARK` (two host names)"},
    {"Tag naming conventions", "`BRE1-KRV2` (two site identifiers)"},
    {"Tag naming conventions", "The live set of tags is whatever `list_tags`"},
    {"Tag naming conventions", "names no deployment"},

    // The records carry either event, "stats" or "final".
    {"Record fields", R"(`event` ("stats")"},
    {"Record fields", R"("final" for the sender's last report)"},
    {"Record fields", "`sequence` (a per-tag counter assigned on ingest, ascending within the buffer window"},
    {"Record fields", "`timestamp` (RFC 3339, the sender's clock"},
    {"Record fields", "`uptime_ms` (sender process uptime in milliseconds)"},
    {"Record fields",
     "cumulative counters since the `ostravane` server process started: `packets_sent`, `packets_received`, "
     "`send_error`, `recv_error`, `decode_error`, `invalid_key`."},
    {"Record fields",
     "cumulative counters since the `ostravane` client process started: `sent`, `received`, `lost`, "
     "`duplicated`, `reordered`, `too_high`, `too_low`, `icmp_host_unreachable`, `icmp_network_unreachable`, "
     "`icmp_port_unreachable`, `send_error`, `recv_error`."},
    {"Record fields",
     "gauges (current values of the reporting interval, not cumulative): `rtt_min_ns`, `rtt_avg_ns`, "
     "`rtt_max_ns`"},
    {"Record fields", "Server records have no gauges"},
    // The metadata count is what the read took from the ring; a dump's limit cuts only the list.
    {"Record fields",
     "`count`, the number of records the read took from the ring: the records in this answer, except that a "
     "dump cut by `limit` keeps the count of the whole ring"},

    {"Interpretation rules", "1. Counters are cumulative since the sender process started (see `uptime_ms`)"},
    {"Interpretation rules", "records are never summed"},
    {"Interpretation rules", "inflates totals"},
    {"Interpretation rules",
     "2. A counter or `uptime_ms` that decreases between consecutive records means the sender restarted and "
     "its counters reset to zero."},
    {"Interpretation rules",
     "3. `sequence`, `timestamp` and `uptime_ms` together describe the lifetime of one sender process run"},
    {"Interpretation rules", "`sequence` is assigned per tag by the collector"},
    {"Interpretation rules", "`uptime_ms` resets on sender restart"},
    {"Interpretation rules", "4. **`get_status` returns window deltas, not lifetime totals.**"},
    {"Interpretation rules",
     "the sum of the per-interval deltas over the ring-buffer window, restart intervals skipped"},
    {"Interpretation rules",
     "the window may hold several sender process runs, and one run may be longer than the window"},
    {"Interpretation rules", "Never compare a status value with the cumulative counter of one record"},
    {"Interpretation rules",
     "Example: a status answer shows `lost` 37 while the newest record of the same tag carries `lost` 18306"},

    {"Client RTT percentile gauges (v1.2.0)",
     "The complete client gauge list: `rtt_min_ns`, `rtt_avg_ns`, `rtt_max_ns`, `rtt_p50_ns`, `rtt_p90_ns`, "
     "`rtt_p95_ns`, `rtt_p99_ns`."},
    {"Client RTT percentile gauges (v1.2.0)",
     "sent by `ostravane` 2.15.0 and later; older senders omit them and the collector stores 0"},
    {"Client RTT percentile gauges (v1.2.0)",
     "histogram estimates (error bounded by one bucket): never summed or averaged"},
    {"Client RTT percentile gauges (v1.2.0)",
     R"(On "stats" records they cover the same per-interval window as the min/avg/max triple)"},
    {"Client RTT percentile gauges (v1.2.0)", R"(on "final" records they cover the sender's whole lifetime)"},
    {"Client RTT percentile gauges (v1.2.0)", "0 means no data (an empty interval, or an older sender)"},

    {"Time-aware queries",
     R"(`get_range` (HTTP GET "/api/v1/range"): `from` and `to` are inclusive RFC 3339 bounds compared with each record's sender `timestamp`, and either may be omitted)"},
    {"Time-aware queries", R"("forward" (the default) = oldest matches first, "backward" = newest first)"},
    {"Time-aware queries", "Results are always ascending by `sequence`"},
    {"Time-aware queries",
     R"(An optional `event` filter ("stats" or "final") restricts matches by event kind)"},
    {"Time-aware queries",
     "Sender clocks are not monotonic (time corrections, reboots), so the matches of a window need not be "
     "contiguous"},
    {"Time-aware queries",
     "time queries skip whole ring blocks whose timestamp bounds cannot meet the window and test every "
     "record of a kept block, so results equal a full scan"},
    {"Time-aware queries",
     "An empty result with a metadata block means that the tag exists and the window matched nothing"},
    {"Time-aware queries", "metadata blocks carry `oldest_timestamp` and `newest_timestamp`"},

    {"Change detection",
     R"(`get_changes` (HTTP GET "/api/v1/changes") finds records where a cumulative counter (`field`) jumped)"},
    {"Change detection", "\"delta\" field: this record's value \u2212 its sequence predecessor's"},
    {"Change detection", R"("when did packet loss start?" without dumping buffers)"},
    {"Change detection", "A match's interval is the record and its `sequence - 1` predecessor"},
    {"Change detection", "the oldest buffered record has no predecessor in the ring and never matches"},
    {"Change detection",
     "Intervals where `uptime_ms` did not strictly increase (a restart) are skipped; a restart is not itself "
     "a match"},
    {"Change detection", "Subtraction saturates: a counter that went down gives delta 0, never negative"},
    {"Change detection", "`min_delta` (default 1) is the threshold (delta \u2265 `min_delta` matches)"},
    {"Change detection", "filters matched records only; a match's predecessor may lie outside it"},
    // A field projection cuts change records like range records, and the delta always stays.
    {"Change detection",
     "`limit`, `direction` and `fields` work as in `get_range`; `fields` always keeps `delta`"},
    {"Change detection",
     "Only the cumulative counters are queryable: client `sent`, `received`, `lost`, `reordered`, "
     "`duplicated`, `too_low`, `too_high`, `send_error`, `recv_error`, `icmp_port_unreachable`, "
     "`icmp_host_unreachable`, `icmp_network_unreachable`; server `packets_received`, `packets_sent`, "
     "`invalid_key`, `decode_error`, `recv_error`, `send_error`."},
    {"Change detection", "the four percentiles, are gauges and are rejected"},

    {"Overview", R"(`get_overview` (HTTP GET "/api/v1/overview") returns one row per live tag)"},
    {"Overview",
     "the newest `samples` records (default 60) or an inclusive sender-time window (`from`/`to`)"},
    {"Overview",
     "A row carries `tag`, `type`, `silence_secs`, `samples`, `intervals`, `restarts`, the sender timestamp "
     "extremes"},
    {"Overview",
     "`counters`: guarded interval deltas folded over the window, by the rules of `get_status` applied to "
     "the selection instead of the whole ring"},
    {"Overview", "Client rows with at least one sample also carry the RTT gauges of the newest sample"},
    {"Overview", "`rtt_p99_max_ns`, the peak of `rtt_p99_ns` over the window; 0 on an RTT key means no data"},
    {"Overview",
     "`silence_secs` is the time since the collector last inserted into the tag, by the collector's clock, "
     "not sender time"},
    {"Overview",
     "A live tag whose window matched nothing still gets a row with `samples` 0; a tag that does not exist "
     "has no row"},
    {"Overview",
     "the last 64 evictions per type are listed in `evicted`, each with `tag`, `type`, `last_timestamp` (the "
     "newest record's sender time, omitted when the evicted buffer was empty) and `silence_secs` at "
     "eviction"},
    {"Overview",
     "A tag evicted and inserted again is live in `rows` and may also appear under `evicted` for its "
     "previous life"},

    {"Episodes",
     R"(`get_episodes` (HTTP GET "/api/v1/episodes") collapses runs of bad samples into episodes, over the same window as `get_overview` (default `samples=60`, or an inclusive `from`/`to`))"},
    {"Episodes",
     "`kind=counter` watches a cumulative counter: an interval matches when its delta is at least "
     "`min_delta` (default 1)"},
    {"Episodes",
     "`kind=gauge` watches a client RTT gauge: a record matches when its value is at least `min_value` "
     "(required)"},
    {"Episodes",
     "Matches separated by at most `gap` clean misses (default 0) form one episode; a restart closes the run "
     "and is never itself a counter or gauge episode"},
    {"Episodes",
     "Counter episodes carry `intervals` (matching records only), `sum_delta` and `peak_delta`; gauge "
     "episodes carry `intervals` and `peak` (the maximum; a gauge is never summed)"},
    {"Episodes",
     "one `restart` episode per restart interval (`previous_uptime_ms`, `uptime_ms`, `event`) and one "
     "`final` episode per \"final\" record whose uptime increased"},
    {"Episodes", "a final record that is also a restart is one `restart` episode carrying `event` \"final\""},
    {"Episodes",
     "`get_changes` stays the per-sample query (one match per record with its `delta`) and skips restarts "
     "too"},
    {"Episodes", "Without `tag` every matching tag is walked"},
    {"Episodes", "`direction=backward` (the default) keeps the newest `limit` episodes (default 20)"},
    {"Episodes",
     "within one tag, sequence order defines newest; across tags episodes are ranked by `end_timestamp`, "
     "then tag, then `end_sequence` (sender clocks can step)"},
    {"Episodes",
     "The response is always ascending; `count` is the number returned after the limit; `truncated: true` is "
     "present only when the limit dropped episodes"},
    {"Episodes",
     "a `from`/`to` window over a full ring can give one episode per record, the cost of a full `get_range` "
     "scan per tag"},

    {"Correlation",
     R"(`get_correlated` (HTTP GET "/api/v1/correlated") answers which other tags show the same symptom at the same time as a reference tag)"},
    {"Correlation",
     "The episodes walk (counter or gauge, inferred from `field`) runs on the reference tag and on every "
     "other live tag"},
    {"Correlation",
     "only candidate episodes that overlap a reference episode in sender time within `skew_secs` count"},
    {"Correlation", "the matched tags ranked by overlap"},
    {"Correlation", "`checked`, the number of candidate walks completed, as the denominator"},
    {"Correlation",
     "`overlap_ms` is the raw sender-time intersection, so `overlap_ms: 0` is a real match. `skew_secs` "
     "defaults to 2, maximum 3600."},
    {"Correlation",
     "Two modes (v1.9.0): with neither `from` nor `to`, samples mode: the newest `samples` records (default "
     "60) per tag, and `reference.samples` echoes the request"},
    {"Correlation",
     "each candidate walk covers the window widened by `skew_secs` at each present bound (saturating; an "
     "absent bound stays absent), and `reference.samples` is omitted"},
    {"Correlation", "A window covering the whole ring costs a full scan per tag"},
    {"Correlation",
     "A reference tag with no actor or no episodes gives the empty shape: empty `reference.episodes`, empty "
     "`matches`, `checked: 0`"},
    {"Correlation", "Busy is all-or-nothing: any busy tag fails the whole call with no partial body"},
    {"Correlation",
     "Reference-seeded thresholds (v1.9.1): `min_value=auto` (gauge) and `min_delta=auto` (counter) derive "
     "one threshold T from the reference window"},
    {"Correlation",
     "the gauge maximum, or the largest episode `peak_delta` probed at `min_delta=1`); T is half of it with "
     "the fraction dropped, at least 1 for counters"},
    {"Correlation",
     "T serves the reference and the candidate walks; the answer carries `threshold_used` inside `reference` "
     "only when \"auto\" was used; the factor one half is fixed"},
    {"Correlation",
     "\"auto\" on the parameter that does not apply is ignored like that parameter; a reference without "
     "episodes under \"auto\" gives the same empty shape"},
    {"Correlation", "The collector returns tag names only"},
    {"Correlation", "the collector parses no topology"},

    {"Health",
     R"(`get_health` (HTTP GET "/api/v1/health") is fleet triage: it folds the newest `samples` records (default 60) of every live tag)"},
    {"Health", "`silent` (no insert for roughly five times the tag's mean sender interval)"},
    {"Health", "`loss` (positive `lost` delta; client rows only)"},
    {"Health", "`errors` (any error-family counter delta positive"},
    {"Health", "`rtt` (the window's p99 maximum at least `rtt_warn_ns`; client rows only)"},
    {"Health",
     "`restarts` (at least one restart interval). The severity order is fixed: silent, loss, errors, rtt, "
     "restarts."},
    {"Health", "per-issue `counts` over the whole evaluated fleet"},
    {"Health",
     "only the tags with at least one issue, worst first: severity descending, then `loss_bp` descending "
     "(absent counts as 0), then tag ascending"},
    {"Health",
     "`loss_bp` is loss in basis points, lost delta \u00d7 10,000 / sent delta, truncated, omitted when sent "
     "is 0, and may exceed 10,000"},
    {"Health",
     "`expected_interval_ms` is the mean sender interval over the window, omitted with fewer than two "
     "samples or a span that is not positive"},
    {"Health",
     "The factor 5 of the silence rule is fixed; rows carry `silence_secs` and `expected_interval_ms` so a "
     "caller can apply its own factor"},
    {"Health", "`rtt_warn_ns` is the caller's threshold"},
    {"Health", "the collector invents no gauge baseline"},
    {"Health",
     R"(Live tags only (evicted tags are in `get_overview`); samples only: `from` and `to` are rejected with "health does not accept from or to"; busy is all-or-nothing; the read is not a fleet snapshot)"},
    {"Health", "`get_health` finds the worst tag, `get_correlated` finds who shares its fate."},

    {"Buckets",
     R"(`get_buckets` (HTTP GET "/api/v1/buckets") finds pattern runs over the whole retention without reading every record)"},
    {"Buckets",
     "coarse totals over fixed runs of `bucket_records` records (default 1024, 0 disables the index): "
     "guarded counter deltas, gauge maxima, sample counts and sender-timestamp bounds"},
    {"Buckets",
     "A counter match is a bucket whose delta is at least `min_delta` (default 1); a gauge match a bucket "
     "whose maximum is at least `min_value` (required)"},
    {"Buckets",
     "Consecutive matching buckets form one span with `tag`, `type`, `kind`, `field`, inclusive "
     "`start_sequence`/`end_sequence` and `start_timestamp`/`end_timestamp`, `buckets`, and "
     "`sum_delta`/`peak_delta` (counter) or `peak` (gauge)"},
    {"Buckets",
     "Spans are ranked by `peak_delta` or `peak` descending, then `sum_delta` descending (gauges: peak "
     "only), then tag ascending"},
    {"Buckets", "`counts` holds `matched`"},
    {"Buckets",
     "`healthy` and `evaluated` over the evaluated fleet; `count` is the number returned after `limit` "
     "(default 20); `truncated: true` only when spans were dropped"},
    {"Buckets", "The timestamp bounds cover whole buckets and can read wider than the run"},
    {"Buckets",
     "its totals are then recomputed from the surviving records at read time, so a span never claims traffic "
     "whose records are gone"},
    {"Buckets", "Not a snapshot; live tags only; busy is all-or-nothing"},
    {"Buckets",
     "at most ceil(`buffer_length` / `bucket_records`) + 1 bucket steps per tag and no record reads except "
     "the recompute of a partly evicted oldest bucket"},
    {"Buckets", "`get_buckets` locates, `get_episodes` refines, `get_correlated` confirms."},

    {"Series",
     R"(`get_series` (HTTP GET or POST "/api/v1/series") returns columnar points for named tags of one type)"},
    {"Series", "or for every live tag matching `tag_contains`"},
    {"Series",
     "one entry per tag with `sequence`, `timestamp`, `restart` and one aligned column per requested field"},
    {"Series", "A point is an interval (a record and its predecessor)"},
    {"Series",
     "counts records and the oldest is the baseline, never a point (`samples=60` gives at most 59 points)"},
    {"Series", "each tag's `next` is sent back as `after` (`TAG:RUN:SEQUENCE`); `after` is exclusive"},
    {"Series", "`run` identifies one life of a tag"},
    {"Series",
     "`gap: true` means the tail was repainted: the cursor is older than the oldest buffered record, or, "
     "with `reset: true`, it belongs to an earlier run or lies ahead of the buffer (drop the line and "
     "repaint)"},
    {"Series",
     "Legacy `TAG:SEQUENCE` cursors are accepted but cannot detect a restart inside the new buffer"},
    {"Series", "`time=offset` returns `t0` and `dt_ms` instead of per-point timestamps"},
    {"Series",
     "A busy tag does not fail the call: it is listed under `busy` and the other series still return; tags "
     "that do not exist are listed under `missing`"},
    // A failed walk is listed like a busy one, unless nothing else gave an entry.
    {"Series",
     "tags whose walk failed under `failed`; the call fails only when no tag gave an entry and one failed"},
    {"Series", "0 on a gauge is no data; a counter `null` is a restart interval"},
    {"Series", "There is no time-window mode: `from` and `to` are rejected"},
    // The MCP side applies the smaller of the two cell limits.
    {"Series",
     "on MCP each call is bounded by the smaller of `endpoints.series_max_cells` and `mcp.series_max_cells`"},
    {"Series", "the advice is samples of at most 60 and few fields"},

    {"Result format", "The sixteen data tools return each successful result twice, as text content"},
    {"Result format", "and as `structuredContent`"},
    {"Result format", "`get_semantics` returns this document as text only and advertises no `outputSchema`"},
    {"Result format",
     "Every other tool advertises an `outputSchema` describing the `structuredContent` shape, and every such "
     "schema's root is an object schema (`\"type\": \"object\"`)"},
};

TEST(SemanticsDocument, MakesEveryRequiredStatementInItsSection) {
    for (const Statement& s : kStatements) {
        const Section* section = section_named(s.section);
        // An unknown section name stops the test here before the null pointer is used; the
        // statements after it are then not checked.
        ASSERT_NE(section, nullptr) << s.section;
        // The failure message names the section and the phrase missing from it.
        EXPECT_NE(section->prose.find(s.phrase), std::string::npos)
            << "missing in \"" << s.section << "\": " << s.phrase;
    }
}

}  // namespace
}  // namespace corvantis::service

// Collect body parsing. The envelope checks (tag, timestamp, event) come first with their own
// messages; the record readers then decide between the two schemas, which are exclusive because
// each refuses every key that is not one of its fields. Their own failure texts are not shown to
// the sender.
#include "models/collect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <cstring>
#include <optional>

#include "json/reader.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"
#include "models/validation.hpp"

namespace corvantis::models {
namespace {

// The string value of `key`, or nothing when absent or not a string.
std::optional<std::string_view> string_member(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_string());
}

// ---- the common case without a tree -------------------------------------------------------------
// Nearly every body is a flat object of plain keys, plain ASCII strings and unsigned integers. Such
// a body is read here in one pass; anything else (an escape, a non-ASCII byte, another kind of
// value, a repeated key, a failed check) is left to the full reader, which alone writes the error
// messages. So this path only ever gives the result the full reader would give.

// Set for every member as it is read (the array is not cleared first).
struct FlatMember {
    std::string_view key;
    std::string_view text;  // the string's contents, when the value is a string
    std::uint64_t number;
    bool is_string;
};

// Bytes a string may hold on this path: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

// More members than the larger record has fields (plus the tag) cannot be a record.
constexpr std::size_t kMaxFlatMembers = 24;

struct FlatObject {
    std::array<FlatMember, kMaxFlatMembers> members;  // the first `count` are read
    std::size_t count = 0;
    // The tag member; a repeated "tag" refuses the body (the record readers refuse every other
    // repeated key).
    const FlatMember* tag = nullptr;
};

class FlatReader {
  public:
    explicit FlatReader(std::string_view text) noexcept : text_(text) {}

    bool read(FlatObject& out) noexcept {
        skip_space();
        if (!take('{')) return false;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') return false;  // an empty object fails anyway
        for (;;) {
            if (out.count == out.members.size()) return false;
            FlatMember& member = out.members[out.count];
            skip_space();
            if (!read_string(member.key)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
            member.is_string = at_ < text_.size() && text_[at_] == '"';
            member.number = 0;
            if (member.is_string) {
                if (!read_string(member.text)) return false;
            } else if (!read_unsigned(member.number)) {
                return false;
            }
            if (member.key == "tag") {
                if (out.tag != nullptr) return false;
                out.tag = &member;
            }
            ++out.count;
            skip_space();
            if (take(',')) continue;
            if (!take('}')) return false;
            skip_space();
            return at_ == text_.size();
        }
    }

  private:
    void skip_space() noexcept {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }

    bool take(char c) noexcept {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // Whether any of eight bytes is a control byte, a non-ASCII byte, a quote or a backslash
    // (bytewise "has less than" and "has zero" tests; a borrow only ever adds false alarms).
    static bool has_special_byte(std::uint64_t word) noexcept {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        const std::uint64_t control = (word - kOnes * 0x20) & ~word;
        return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | word) & kHigh) != 0;
    }

    // A string of printable ASCII without escapes.
    bool read_string(std::string_view& out) noexcept {
        if (!take('"')) return false;
        const std::size_t start = at_;
        while (at_ + 8 <= text_.size()) {
            std::uint64_t word;
            std::memcpy(&word, text_.data() + at_, sizeof word);
            if (has_special_byte(word)) break;
            at_ += 8;
        }
        while (at_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[at_])]) ++at_;
        if (at_ == text_.size() || text_[at_] != '"') return false;
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
    }

    // A non-negative integer in JSON form (no leading zero) that fits 64 bits, ending where a
    // fraction or exponent cannot follow.
    bool read_unsigned(std::uint64_t& out) noexcept {
        std::size_t end = at_;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        const std::size_t length = end - at_;
        if (length == 0 || length > 20 || (length > 1 && text_[at_] == '0')) return false;
        if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return false;
        // Nineteen digits always fit; only a twentieth can overflow.
        std::uint64_t value = 0;
        const std::size_t safe_end = at_ + std::min<std::size_t>(length, 19);
        for (std::size_t i = at_; i < safe_end; ++i) value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
        if (length == 20) {
            const auto digit = static_cast<std::uint64_t>(text_[safe_end] - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        at_ = end;
        out = value;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The record read from every member but "tag", or nothing when the members are not exactly a
// record of type T (each field at most once).
template <StatsRecord T>
std::optional<T> flat_record(const FlatObject& object) {
    using Traits = RecordTraits<T>;
    constexpr std::uint32_t all_fields = (std::uint32_t{1} << Traits::field_count) - 1;
    constexpr std::uint32_t required = all_fields & ~Traits::optional_mask;
    T data{};
    std::uint32_t present = 0;
    std::size_t next = 0;  // senders write the fields in order: try the one after the last first
    for (std::size_t m = 0; m < object.count; ++m) {
        const FlatMember& member = object.members[m];
        if (&member == object.tag) continue;
        std::size_t i = next;
        if (i >= Traits::field_count || Traits::field_names[i] != member.key) {
            i = 0;
            while (i < Traits::field_count && Traits::field_names[i] != member.key) ++i;
            if (i == Traits::field_count) return std::nullopt;
        }
        next = i + 1;
        const std::uint32_t bit = std::uint32_t{1} << i;
        if ((present & bit) != 0) return std::nullopt;
        present |= bit;
        switch (Traits::field_kinds[i]) {
            case FieldKind::Timestamp: {
                if (!member.is_string) return std::nullopt;
                const auto nanos = parse_timestamp(member.text);
                if (!nanos) return std::nullopt;
                data.timestamp = *nanos;
                break;
            }
            case FieldKind::Event: {
                const auto event = member.is_string ? parse_event(member.text) : std::nullopt;
                if (!event) return std::nullopt;
                data.event = *event;
                break;
            }
            default:
                if (member.is_string) return std::nullopt;
                Traits::set(data, i, member.number);
                break;
        }
    }
    if ((required & ~present) != 0) return std::nullopt;
    return data;
}

std::optional<CollectPayload> read_flat_payload(std::string_view body) {
    FlatObject object;
    if (!FlatReader(body).read(object)) return std::nullopt;
    const FlatMember* tag = object.tag;
    if (tag == nullptr || !tag->is_string || !validate_tag(tag->text)) return std::nullopt;
    // The envelope's timestamp and event checks need not run again: both are required fields of
    // both records, read with the same parsers, so a body failing them fails both readings below.
    if (auto client = flat_record<ClientStats>(object)) {
        return CollectPayload{CollectPayload::Client{std::string(tag->text), *client}};
    }
    if (auto server = flat_record<ServerStats>(object)) {
        return CollectPayload{CollectPayload::Server{std::string(tag->text), *server}};
    }
    return std::nullopt;
}

}  // namespace

std::expected<CollectPayload, std::string> parse_collect_payload(std::string_view body) {
    if (auto flat = read_flat_payload(body)) return std::move(*flat);
    return detail::parse_collect_payload_by_tree(body);
}

std::expected<CollectPayload, std::string> detail::parse_collect_payload_by_tree(std::string_view body) {
    // The tree lives only for this call: a buffer on the stack holds the tree of a record of
    // ordinary size, and a larger one continues on the heap.
    alignas(std::max_align_t) unsigned char tree_memory[8192];
    boost::json::monotonic_resource tree_resource(tree_memory, sizeof tree_memory);
    auto object = json::read_object(body, boost::json::storage_ptr(&tree_resource));
    if (!object)
        return std::unexpected(fmt::format("payload is not valid JSON: {}", object.error().to_string()));

    const auto tag_view = string_member(*object, "tag");
    if (!tag_view) return std::unexpected(std::string("missing required field: tag"));
    if (auto valid = validate_tag(*tag_view); !valid) return std::unexpected(valid.error());
    std::string tag(*tag_view);

    const auto timestamp = string_member(*object, "timestamp");
    if (!timestamp) return std::unexpected(std::string("missing required field: timestamp"));
    if (auto valid = validate_timestamp(*timestamp); !valid) return std::unexpected(valid.error());

    const auto event_view = string_member(*object, "event");
    if (!event_view) return std::unexpected(std::string("missing required field: event"));
    if (auto valid = validate_event(*event_view); !valid) return std::unexpected(valid.error());
    const std::string_view event = event_text(*parse_event(*event_view));

    object->erase("tag");  // the tag travels beside the sample, never inside it
    if (auto client = record_from_json<ClientStats>(*object)) {
        return CollectPayload{CollectPayload::Client{std::move(tag), *client}};
    }
    if (auto server = record_from_json<ServerStats>(*object)) {
        return CollectPayload{CollectPayload::Server{std::move(tag), *server}};
    }
    return std::unexpected(
        fmt::format("payload matched neither client nor server schema (tag='{}', event='{}')", tag, event));
}

}  // namespace corvantis::models

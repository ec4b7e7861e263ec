// The words in which an operation describes its arguments (contracts.hpp holds the descriptions),
// and the values a front end reads by such a description.
//
// One description serves every reader: the query-string record of an HTTP route, the JSON readers
// of the MCP tools and of a series request body, and the input schema of the tool catalogue. Each
// reader keeps its own refusals and the order the description gives; the description says what is
// read, how it may be written, whether it must be there, what stands in for it when it is not, and
// which value a tool checks as soon as it reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::service {

using OptionalText = std::optional<std::string>;

// The text, when there is one, as the parsers take it.
inline std::optional<std::string_view> view(const OptionalText& text) noexcept {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

enum class ArgumentKind : std::uint8_t {
    Text,     // one text
    Integer,  // one decimal text; a JSON number stands for its JSON text
    // Comma-separated items as one text; JSON may send an array of strings, joined with ",".
    TextList,
    // As TextList, and a query string may repeat the key, each value adding its items.
    TagList,
    // Follow cursors "TAG:REST": a comma-separated text or an array of items; a query string may
    // repeat the key, each value one item. Every item must hold a ":".
    Cursors,
    // Never taken: a value given is refused with the field's `refusal`.
    Refused,
};

enum class Presence : std::uint8_t {
    Optional,
    // Every reader refuses the call without it: the query-string record ("missing field") and the
    // JSON readers ("missing required argument").
    Required,
    // The JSON readers refuse the call without it; a query string may leave it out, and the handler
    // or the operation refuses that with a message of its own.
    RequiredInJson,
};

// A value a tool reader checks as it reads it, before it reads the next argument.
enum class ArgumentCheck : std::uint8_t {
    None,
    Limit,      // a positive count within endpoints.max_query_limit
    Sequence,   // a non-negative sequence number
    Direction,  // "forward" or "backward"
};

// What stands in for an absent argument: a number or a word (nothing for most arguments). The
// operation's parser applies it; the tool catalogue shows it.
struct ArgumentDefault {
    std::optional<std::uint64_t> number;
    std::string_view word;

    constexpr ArgumentDefault() = default;
    // Implicit, so that a table reads `.fallback = kFleetLimitDefault`.
    constexpr ArgumentDefault(std::uint64_t value) : number(value) {}   // NOLINT(google-explicit-constructor)
    constexpr ArgumentDefault(std::string_view value) : word(value) {}  // NOLINT(google-explicit-constructor)

    constexpr bool given() const noexcept { return number.has_value() || !word.empty(); }
};

struct ArgumentField {
    std::string_view name;
    ArgumentKind kind = ArgumentKind::Text;
    Presence presence = Presence::Optional;
    ArgumentDefault fallback;
    // The words the operation accepts; for an Integer, the words it takes besides a number.
    std::span<const std::string_view> choices;
    ArgumentCheck check = ArgumentCheck::None;
    std::string_view refusal;  // Refused: the message
    // A tool's message for a JSON value of a kind the field does not take, when not the reader's own.
    std::string_view kind_refusal;
};

using ArgumentContract = std::span<const ArgumentField>;

// The texts one reader took from a request, by field of the contract. A reader fills it by field
// position; an argument record takes its values out by name.
class ArgumentValues {
  public:
    explicit ArgumentValues(ArgumentContract contract);

    ArgumentContract contract() const noexcept { return contract_; }

    bool given(std::size_t field) const { return slots_.at(field).text.has_value(); }
    std::optional<std::string_view> view(std::size_t field) const {
        return service::view(slots_.at(field).text);
    }
    void set(std::size_t field, std::string text) { slots_.at(field).text = std::move(text); }
    // Adds a value's items to a list given piece by piece: a further text joins the list after a ",".
    void append(std::size_t field, std::string_view text);
    // One more item of a Cursors field.
    void add_item(std::size_t field, std::string item) { slots_.at(field).items.push_back(std::move(item)); }

    // The refusal of the first Refused field that was given.
    std::optional<std::string_view> refusal() const;

    // Moves a value out: `text` for a Required field (the readers made sure it is there), `optional`
    // for any other, `items` for a Cursors field. The name must be one of the contract's fields; it
    // counts as taken.
    std::string text(std::string_view name);
    OptionalText optional(std::string_view name);
    std::vector<std::string> items(std::string_view name);

    // The fields of the contract that no record took so far, Refused fields aside.
    std::vector<std::string_view> untaken() const;

  private:
    struct Slot {
        OptionalText text;
        std::vector<std::string> items;
        bool taken = false;
    };
    Slot& take(std::string_view name);

    ArgumentContract contract_;
    std::vector<Slot> slots_;  // one per field of the contract
};

}  // namespace corvantis::service

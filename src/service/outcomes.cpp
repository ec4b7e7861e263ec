// The outcome mappers: one rule set for every operation and both front ends.
#include "service/outcomes.hpp"

#include <fmt/format.h>

namespace corvantis::service {
namespace {

// Builds a failed expected for the named success type; callers must spell that type out because it
// cannot be deduced from the error.
template <class T>
std::expected<T, ServiceError> fail(ServiceError error) {
    return std::unexpected(std::move(error));
}

ServiceError bad_request(ArgumentError error) {
    return service_error::BadRequest{std::move(error.message)};
}

// The rules shared by the mappers whose success value is the outcome itself.
template <class Result>
std::expected<Result, ServiceError> map_passing(std::uint64_t retry_after_secs, Outcome<Result> result) {
    // The checks run in order: the argument error first, then Busy, then StorageError. Whatever
    // remains, including NotFound and the query-specific results, passes through as the whole
    // variant for the result builders.
    if (!result) return fail<Result>(bad_request(std::move(result.error())));
    if (std::holds_alternative<outcome::Busy>(*result))
        return fail<Result>(overloaded_error(retry_after_secs));
    if (std::holds_alternative<outcome::StorageError>(*result))
        return fail<Result>(service_error::StorageError{});
    return std::move(*result);
}

}  // namespace

ArgumentError invalid_type_error(std::string_view type) {
    // For example, the type "both" gives "invalid type 'both': must be 'client' or 'server'".
    return ArgumentError{fmt::format("invalid type '{}': must be 'client' or 'server'", type)};
}

ServiceError overloaded_error(std::uint64_t retry_after_secs) {
    return service_error::Busy{"server overloaded", retry_after_secs};
}

std::expected<QueryResult, ServiceError> map_query_result(std::uint64_t retry_after_secs,
                                                          Outcome<QueryResult> result) {
    return map_passing(retry_after_secs, std::move(result));
}

std::expected<StatusResult, ServiceError> map_status_result(std::uint64_t retry_after_secs,
                                                            Outcome<StatusResult> result) {
    return map_passing(retry_after_secs, std::move(result));
}

std::expected<ChangesResult, ServiceError> map_changes_result(std::uint64_t retry_after_secs,
                                                              Outcome<ChangesResult> result) {
    return map_passing(retry_after_secs, std::move(result));
}

// Collect has its own rules because CapacityExceeded must also become Busy, and the Inserted value
// is unwrapped from the variant.
std::expected<ingest::Inserted, ServiceError> map_collect_result(std::uint64_t retry_after_secs,
                                                                 Outcome<CollectResult> result) {
    using Mapped = std::expected<ingest::Inserted, ServiceError>;
    if (!result) return fail<ingest::Inserted>(bad_request(std::move(result.error())));
    return std::visit(
        [&](auto& value) -> Mapped {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, ingest::Inserted>) {
                return value;
            } else if constexpr (std::is_same_v<V, ingest::CapacityExceeded>) {
                return fail<ingest::Inserted>(service_error::Busy{
                    fmt::format("storage full for tag '{}': maximum concurrent tags reached", value.tag),
                    retry_after_secs});
            } else if constexpr (std::is_same_v<V, outcome::Busy>) {
                return fail<ingest::Inserted>(overloaded_error(retry_after_secs));
            } else {
                // Only StorageError can remain among CollectResult's alternatives at this point.
                return fail<ingest::Inserted>(service_error::StorageError{});
            }
        },
        *result);
}

std::expected<std::vector<std::string>, ServiceError> map_tags_result(std::uint64_t retry_after_secs,
                                                                      Outcome<TagsResult> result) {
    auto mapped = map_passing(retry_after_secs, std::move(result));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // map_passing has already stripped Busy and StorageError, so Tags is the only alternative left
    // and std::get cannot fail.
    return std::move(std::get<tags::Tags>(*mapped).tags);
}

std::expected<tags::BothTags, ServiceError> map_both_tags_result(std::uint64_t retry_after_secs,
                                                                 BothTagsResult result) {
    // The plain result can carry no argument error, so it is wrapped in Outcome only to reuse
    // map_passing's rules.
    auto mapped = map_passing(retry_after_secs, Outcome<BothTagsResult>(std::move(result)));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return std::move(std::get<tags::BothTags>(*mapped));
}

std::expected<std::string, ServiceError> map_series_result(std::uint64_t retry_after_secs,
                                                           Outcome<SeriesResult> result) {
    auto mapped = map_passing(retry_after_secs, std::move(result));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // As with tags, only Series can remain here, and its text is already the complete written
    // answer.
    return std::move(std::get<series::Series>(*mapped).json);
}

BothTagsResult join_tag_lists(TagsResult client, TagsResult server) {
    // Busy is checked before failure, so a busy client with a failed server yields Busy, which
    // tells the caller to retry.
    if (std::holds_alternative<outcome::Busy>(client) || std::holds_alternative<outcome::Busy>(server)) {
        return outcome::Busy{};
    }
    auto* client_tags = std::get_if<tags::Tags>(&client);
    auto* server_tags = std::get_if<tags::Tags>(&server);
    // With Busy ruled out, a null pointer means that side is StorageError, and one failed side
    // fails the whole listing.
    if (client_tags == nullptr || server_tags == nullptr) return outcome::StorageError{};
    return tags::BothTags{std::move(client_tags->tags), std::move(server_tags->tags)};
}

}  // namespace corvantis::service

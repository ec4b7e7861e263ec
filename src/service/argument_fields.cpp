// The values read by an argument contract.
#include "service/argument_fields.hpp"

#include <fmt/format.h>

#include "util/internal_fault.hpp"

namespace corvantis::service {

ArgumentValues::ArgumentValues(ArgumentContract contract)
    : contract_(contract), texts_(contract.size()), items_(contract.size()), taken_(contract.size(), false) {}

void ArgumentValues::append(std::size_t field, std::string_view text) {
    auto& value = texts_.at(field);
    if (value) {
        *value += ',';
        *value += text;
    } else {
        value.emplace(text);
    }
}

std::optional<std::string_view> ArgumentValues::refusal() const {
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (contract_[i].kind == ArgumentKind::Refused && texts_[i]) return contract_[i].refusal;
    }
    return std::nullopt;
}

std::size_t ArgumentValues::index_of(std::string_view name) {
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (contract_[i].name == name) {
            taken_[i] = true;
            return i;
        }
    }
    throw InternalFault(fmt::format("argument '{}' is not in the operation's contract", name));
}

std::string ArgumentValues::text(std::string_view name) {
    auto& value = texts_[index_of(name)];
    if (!value) throw InternalFault(fmt::format("required argument '{}' was not read", name));
    return std::move(*value);
}

OptionalText ArgumentValues::optional(std::string_view name) {
    return std::move(texts_[index_of(name)]);
}

std::vector<std::string> ArgumentValues::items(std::string_view name) {
    return std::move(items_[index_of(name)]);
}

std::vector<std::string_view> ArgumentValues::untaken() const {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (!taken_[i] && contract_[i].kind != ArgumentKind::Refused) names.push_back(contract_[i].name);
    }
    return names;
}

}  // namespace corvantis::service

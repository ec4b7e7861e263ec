// The values read by an argument contract.
#include "service/argument_fields.hpp"

#include <fmt/format.h>

#include "util/internal_fault.hpp"

namespace corvantis::service {

// One Slot per contract field, matched by position.
ArgumentValues::ArgumentValues(ArgumentContract contract) : contract_(contract), slots_(contract.size()) {}

// at() throws std::out_of_range for a field past the contract. Example: appending "a", then "b,c"
// leaves "a,b,c".
void ArgumentValues::append(std::size_t field, std::string_view text) {
    auto& value = slots_.at(field).text;
    if (value) {
        *value += ',';
        *value += text;
    } else {
        value.emplace(text);
    }
}

// Contract order decides which refusal is reported when several Refused fields were given.
std::optional<std::string_view> ArgumentValues::refusal() const {
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (contract_[i].kind == ArgumentKind::Refused && slots_[i].text) return contract_[i].refusal;
    }
    return std::nullopt;
}

// The first field with that name is marked taken even when it holds no value; an unknown name is
// an InternalFault.
ArgumentValues::Slot& ArgumentValues::take(std::string_view name) {
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (contract_[i].name == name) {
            slots_[i].taken = true;
            return slots_[i];
        }
    }
    throw InternalFault(fmt::format("argument '{}' is not in the operation's contract", name));
}

// An absent value here means a reader let a Required field through, reported as an InternalFault.
std::string ArgumentValues::text(std::string_view name) {
    auto& value = take(name).text;
    if (!value) throw InternalFault(fmt::format("required argument '{}' was not read", name));
    return std::move(*value);
}

OptionalText ArgumentValues::optional(std::string_view name) {
    return std::move(take(name).text);
}

std::vector<std::string> ArgumentValues::items(std::string_view name) {
    return std::move(take(name).items);
}

// Refused fields are left out, since no record ever takes them.
std::vector<std::string_view> ArgumentValues::untaken() const {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < contract_.size(); ++i) {
        if (!slots_[i].taken && contract_[i].kind != ArgumentKind::Refused)
            names.push_back(contract_[i].name);
    }
    return names;
}

}  // namespace corvantis::service

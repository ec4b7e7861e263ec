// The parts of the ring that do not depend on the record type: block references and column reads.
#include "storage/ring/columnar.hpp"

#include "util/internal_fault.hpp"

namespace corvantis::storage {

ColumnarView BlockRef::sealed() const {
    if (open_ != nullptr) throw InternalFault("block reference is not a sealed block");
    return sealed_;
}

const BlockEncoder& BlockRef::open() const {
    if (open_ == nullptr) throw InternalFault("block reference is not the open block");
    return *open_;
}

std::vector<std::uint64_t> block_column(const BlockRef& block, std::uint64_t column) {
    return block.is_open() ? decode_column(block.open(), column) : decode_column(block.sealed(), column);
}

}  // namespace corvantis::storage

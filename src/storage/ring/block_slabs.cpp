// Slab storage of sealed blocks; see block_slabs.hpp.
#include "storage/ring/block_slabs.hpp"

#include <algorithm>
#include <cstring>

#include "util/internal_fault.hpp"

namespace corvantis::storage {

std::span<const std::uint8_t> BlockSlabs::push(std::span<const std::uint8_t> bytes) {
    // When the block does not fit, the back slab's unused tail is left behind; a block never
    // straddles two slabs.
    if (slabs_.empty() || slabs_.back().size - slabs_.back().used < bytes.size()) {
        std::size_t size = first_slab_bytes;
        while (size < held_ && size < largest_slab_bytes) size *= 2;
        size = std::max(size, bytes.size());
        Slab slab;
        slab.data = std::make_shared_for_overwrite<std::uint8_t[]>(size);
        slab.size = size;
        slabs_.push_back(std::move(slab));
        reserved_ += size;
    }
    Slab& slab = slabs_.back();
    std::uint8_t* at = slab.data.get() + slab.used;
    // An empty span may have a null pointer, which memcpy must never get.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    slab.used += bytes.size();
    // Empty blocks count too, so each push is matched by one pop_front.
    ++slab.blocks;
    held_ += bytes.size();
    return {at, bytes.size()};
}

void BlockSlabs::pop_front(std::size_t bytes) {
    if (slabs_.empty() || slabs_.front().blocks == 0) throw InternalFault("no block to release from the slabs");
    Slab& front = slabs_.front();
    held_ -= std::min(held_, bytes);
    if (--front.blocks > 0) return;
    // A use count above 1 means a share() copy still reads this slab; it then leaves the queue
    // instead of being rewritten, and lives on with its sharers.
    if (slabs_.size() == 1 && front.data.use_count() == 1) {
        front.used = 0;  // the only slab, empty and not shared: the next blocks go at its start again
        return;
    }
    reserved_ -= front.size;
    slabs_.pop_front();
}

std::vector<std::shared_ptr<const std::uint8_t[]>> BlockSlabs::share() const {
    std::vector<std::shared_ptr<const std::uint8_t[]>> out;
    out.reserve(slabs_.size());
    for (std::size_t i = 0; i < slabs_.size(); ++i) out.emplace_back(slabs_[i].data);
    return out;
}

}  // namespace corvantis::storage

// The ring, its readers, its bucket index and its block copies for client records.
#include "storage/ring/bucket_index_impl.hpp"
#include "storage/ring/columnar_impl.hpp"
#include "storage/ring/range_readers_impl.hpp"
#include "storage/ring/record_blocks_impl.hpp"

namespace corvantis::storage {

template class ColumnarBuffer<models::ClientStats>;
template class RecordRangeIter<models::ClientStats>;
template class RecordRangeIter<models::ClientStats, RecordBlocks<models::ClientStats>>;
template class RecordBlocks<models::ClientStats>;
template class BucketIndex<models::ClientStats>;

}  // namespace corvantis::storage

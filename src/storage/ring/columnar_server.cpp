// The ring, its readers, its bucket index and its block copies for server records.
#include "storage/ring/bucket_index_impl.hpp"
#include "storage/ring/columnar_impl.hpp"
#include "storage/ring/range_readers_impl.hpp"
#include "storage/ring/record_blocks_impl.hpp"

namespace corvantis::storage {

template class ColumnarBuffer<models::ServerStats>;
template class RecordRangeIter<models::ServerStats>;
template class RecordRangeIter<models::ServerStats, RecordBlocks<models::ServerStats>>;
template class RecordBlocks<models::ServerStats>;
template class BucketIndex<models::ServerStats>;

}  // namespace corvantis::storage

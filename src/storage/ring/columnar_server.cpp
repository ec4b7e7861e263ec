// The ring, its readers and its bucket index for server records.
#include "storage/ring/bucket_index_impl.hpp"
#include "storage/ring/columnar_impl.hpp"
#include "storage/ring/range_readers_impl.hpp"

namespace corvantis::storage {

template class ColumnarBuffer<models::ServerStats>;
template class RecordRangeIter<models::ServerStats>;
template class BlockCursor<models::ServerStats>;
template class BucketIndex<models::ServerStats>;

}  // namespace corvantis::storage

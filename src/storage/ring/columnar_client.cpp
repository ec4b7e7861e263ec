// The ring, its readers and its bucket index for client records.
#include "storage/ring/bucket_index_impl.hpp"
#include "storage/ring/columnar_impl.hpp"
#include "storage/ring/range_readers_impl.hpp"

namespace corvantis::storage {

template class ColumnarBuffer<models::ClientStats>;
template class RecordRangeIter<models::ClientStats>;
template class BlockCursor<models::ClientStats>;
template class BucketIndex<models::ClientStats>;

}  // namespace corvantis::storage

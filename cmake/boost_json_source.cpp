// Boost.JSON's own sources, compiled into the ThreadSanitizer build (see CMakeLists.txt): the
// sanitizer sees only code compiled with it, and the shared library's reference counting of memory
// resources would otherwise look like unsynchronised frees.
#include <boost/json/src.hpp>

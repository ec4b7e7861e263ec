// The compiled parts of the header-only libraries in the Windows program: Boost.JSON's
// implementation (on Linux it comes from its shared library). Boost.System and {fmt} need none.
#include <boost/json/src.hpp>

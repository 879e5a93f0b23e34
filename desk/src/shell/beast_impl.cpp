// Beast's non-template code (the HTTP parser's tables, field and status
// names, error categories), compiled once beside the UI host that serves the
// page with it: the build defines BOOST_BEAST_SEPARATE_COMPILATION everywhere
// (cmake/quarnel.cmake), so the files that include Beast only declare it.
#include <boost/beast/src.hpp>

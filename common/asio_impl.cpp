// Asio's non-template code, compiled once for every program: the build
// defines BOOST_ASIO_SEPARATE_COMPILATION everywhere (cmake/quarnel.cmake), so
// the files that include Asio only declare it. quarnel_common holds it because
// every Asio user links quarnel_common (its headers use Asio themselves); a
// program that never touches Asio never pulls this object out of the archive.
#include <boost/asio/impl/src.hpp>

// Asio's TLS layer (contexts, the OpenSSL engine, host-name verification),
// compiled once beside the DNS-over-TLS upstream that uses it and the
// OpenSSL libraries this area links: the build compiles Asio separately
// (BOOST_ASIO_SEPARATE_COMPILATION, cmake/quarnel.cmake).
#include <boost/asio/ssl/impl/src.hpp>

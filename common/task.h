// `Task<T>`: the coroutine type of the asynchronous code (Asio's awaitable on
// its default executor), named without Asio's headers.
//
// A header that only declares coroutines needs the name, not the type's
// definition. Including <boost/asio/awaitable.hpp> for it put some five
// hundred Asio headers into every file that included a DNS, bootstrap or feed
// header, most of which never await anything. A source that defines, calls
// or awaits a coroutine includes the Asio headers it uses itself
// (<boost/asio/awaitable.hpp> at least); the alias names the very same type,
// so declarations and definitions meet.
#pragma once

#if defined(BOOST_ASIO_USE_TS_EXECUTOR_AS_DEFAULT)
#error "Task assumes Asio's default executor is the class any_io_executor"
#endif

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace quarnel::common {

template <typename T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace quarnel::common

#pragma once
// The event loop: Boost.Asio with C++20 coroutines. Everything asynchronous
// in the project is an `asio::awaitable<T>` run on one single-threaded loop.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace asio = boost::asio;

namespace corvane {
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
}  // namespace corvane

// The socket types of an event loop: bound to its io_context's own executor
// rather than the type-erased one Asio's plain tcp::socket carries, so that
// starting and completing an operation copies no polymorphic executor. Each
// is used on its loop's thread only.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace NImageHost {

using LoopSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using LoopAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                        boost::asio::io_context::executor_type>;

}  // namespace NImageHost

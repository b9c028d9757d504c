/*
 * Lets the system pick a loopback port by binding to port 0; the acceptor closes on return,
 * freeing it.
 */
#include "support/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qv::testing_support {

int FreeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace qv::testing_support

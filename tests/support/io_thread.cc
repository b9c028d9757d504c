#include "support/io_thread.h"

#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <exception>

namespace qv::testing_support {

namespace asio = boost::asio;

// One thread runs the context: the hint lets it skip some locking.
IoThread::IoThread() : context_(std::in_place, 1) {
  work_.emplace(context_->get_executor());
}

IoThread::~IoThread() { Stop(); }

void IoThread::Start() {
  thread_ = std::thread([this] {
    // Handlers should not throw; if one does, report it and keep serving so
    // that one bad connection cannot take the fixture down.
    for (;;) {
      try {
        context_->run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fixture thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "fixture thread: unknown exception\n");
      }
    }
  });
}

void IoThread::Stop() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  if (thread_.joinable()) thread_.join();
  context_.reset();
}

asio::ip::tcp::acceptor ListenOnLoopback(asio::io_context& io) {
  return ListenOn(io, {asio::ip::address_v4::loopback(), 0});
}

asio::ip::tcp::acceptor ListenOn(asio::io_context& io,
                                 const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true));
  }
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

}  // namespace qv::testing_support

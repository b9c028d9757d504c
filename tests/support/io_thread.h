#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <thread>

namespace qv::testing_support {

/// An io_context run by one dedicated thread, until Stop() even while it has
/// nothing to do; the common base of the loopback fixtures and of the
/// benchmarks' servers. Stop() must be called by the owner's destructor before
/// anything the pending handlers refer to is destroyed: it stops the loop,
/// joins the thread and destroys the context, which frees every pending
/// handler (and so every suspended coroutine) while the owner is still whole.
/// I/O objects must therefore never outlive Stop(): keep them in coroutine
/// frames, not as members.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return *context_; }
  /// Starts the thread; call once everything the handlers use is set up.
  void Start();
  /// Idempotent; see the class comment.
  void Stop();

 private:
  std::optional<boost::asio::io_context> context_;
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_;
  std::thread thread_;
};

/// An acceptor listening on 127.0.0.1 with an ephemeral port.
boost::asio::ip::tcp::acceptor ListenOnLoopback(boost::asio::io_context& io);
/// An acceptor listening on `endpoint` (port 0: an ephemeral one); an IPv6
/// one takes IPv6 only, so that another server may hold the same port on
/// IPv4. Throws when the address cannot be bound.
boost::asio::ip::tcp::acceptor ListenOn(
    boost::asio::io_context& io,
    const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::testing_support

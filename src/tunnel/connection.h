#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qv::tunnel {

/// One WebSocket connection to the relay. Reads whole data messages (text or
/// binary), queues whole text messages for writing, and closes the socket
/// without a closing handshake. Belongs to one io_context thread; call it
/// only from there.
class Connection {
 public:
  virtual ~Connection() = default;

  /// The next data message. Pings are answered and a close frame is answered
  /// by the WebSocket layer while this waits; then the read fails.
  virtual boost::asio::awaitable<Result<std::string>> Read() = 0;
  /// Queues one text message; messages go out whole, one after another. Once
  /// the connection is closed or broken, messages are dropped.
  virtual void Send(std::string text) = 0;
  /// Closes the socket at once; a waiting read fails.
  virtual void Close() = 0;
};

/// Lets a caller end an operation in progress from outside: whoever runs the
/// operation registers how to stop it; Cancel runs that. Single-threaded.
class Canceller {
 public:
  void Cancel() {
    cancelled_ = true;
    if (on_cancel_) std::exchange(on_cancel_, nullptr)();
  }
  bool cancelled() const { return cancelled_; }
  /// Runs `stop` on Cancel, or at once when Cancel already happened.
  void OnCancel(std::function<void()> stop) {
    if (cancelled_) {
      stop();
    } else {
      on_cancel_ = std::move(stop);
    }
  }
  void Clear() { on_cancel_ = nullptr; }

 private:
  bool cancelled_ = false;
  std::function<void()> on_cancel_;
};

}  // namespace qv::tunnel

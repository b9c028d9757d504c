#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::inspect {

/// The pages that follow the events live (Server-Sent Events). Each gets
/// every message published after it joined; one that reads too slowly, so
/// that more than `max_queued` bytes wait for it, is dropped: the tunnel
/// never waits for a page.
class EventStream {
 public:
  static constexpr std::size_t kMaxQueued = 256 * 1024;

  explicit EventStream(std::size_t max_queued = kMaxQueued)
      : max_queued_(max_queued) {}
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  /// Takes over `socket`, whose request asked for the stream: writes the
  /// answer's header, then the messages as they come.
  void Join(boost::asio::ip::tcp::socket socket);
  /// Sends `data` (one line of JSON) as a message, of `event` when not empty.
  void Publish(std::string_view data, std::string_view event = {});
  /// Closes every page's stream.
  void CloseAll();

  std::size_t pages() const { return pages_.size(); }

 private:
  struct Page;
  void Queue(const std::shared_ptr<Page>& page, std::string text);
  void Drop(const std::shared_ptr<Page>& page);

  const std::size_t max_queued_;
  std::vector<std::shared_ptr<Page>> pages_;
};

}  // namespace qv::inspect

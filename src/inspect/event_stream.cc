/*
 * Sends server-sent events to the connected pages. Join starts a reading coroutine that notices
 * when a page leaves; Publish formats a message and queues it for each page, and Queue starts a
 * writing coroutine when none is running. Drop ends a page from any of these paths. Pages and
 * queues are shared without locks, so calls and coroutines must not run in parallel.
 */
#include "inspect/event_stream.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "common/await.h"

namespace qv::inspect {
namespace net = boost::asio;
using net::ip::tcp;

struct EventStream::Page {
  explicit Page(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool writing = false;
  bool closed = false;
};

namespace {

// No Content-Length is given, so the stream lasts until the connection closes. The retry line asks
// the browser to wait 1000 ms before reconnecting.
constexpr std::string_view kHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 1000\n\n";

}  // namespace

EventStream::~EventStream() { CloseAll(); }

void EventStream::Join(tcp::socket socket) {
  auto page = std::make_shared<Page>(std::move(socket));
  pages_.push_back(page);
  // Queued at once, so the header precedes any published message.
  Queue(page, std::string(kHeader));
  // The page sends nothing more: a read ends only when it goes away.
  net::co_spawn(
      page->socket.get_executor(),
      [this, page]() -> net::awaitable<void> {
        std::array<char, 256> sink;
        while (!page->closed) {
          auto [ec, n] =
              co_await page->socket.async_read_some(net::buffer(sink), kAwait);
          if (ec) break;
        }
        // Once the page is closed the EventStream may be destroyed, so `this` may be used only
        // after this check.
        if (!page->closed) Drop(page);
      },
      net::detached);
}

void EventStream::Publish(std::string_view data, std::string_view event) {
  std::string text;
  // The 16 covers the fixed text: 7 for "event: ", 1 for its newline, 6 for "data: " and 2 for the
  // final newlines.
  text.reserve(data.size() + event.size() + 16);
  if (!event.empty()) text.append("event: ").append(event).append("\n");
  text.append("data: ").append(data).append("\n\n");
  // Queue may drop a page: walk a copy.
  const auto pages = pages_;
  for (const auto& page : pages) Queue(page, text);
}

void EventStream::CloseAll() {
  const auto pages = pages_;
  for (const auto& page : pages) Drop(page);
}

void EventStream::Queue(const std::shared_ptr<Page>& page, std::string text) {
  if (page->closed) return;
  // The message being written still counts. With a limit of 262144 and 262000 queued, 200 more
  // bytes make 262200 and drop the page.
  if (page->queued + text.size() > max_queued_) {
    Drop(page);
    return;
  }
  page->queued += text.size();
  page->queue.push_back(std::move(text));
  // One writer per page keeps messages from interleaving; the running one picks up the new text.
  if (page->writing) return;
  page->writing = true;
  net::co_spawn(
      page->socket.get_executor(),
      [this, page]() -> net::awaitable<void> {
        while (!page->closed && !page->queue.empty()) {
          // The buffer points into the front string, which stays in place while push_back adds
          // others.
          auto [ec, n] = co_await net::async_write(
              page->socket, net::buffer(page->queue.front()), kAwait);
          if (ec || page->closed) break;
          page->queued -= page->queue.front().size();
          page->queue.pop_front();
        }
        page->writing = false;
        if (!page->queue.empty() && !page->closed) Drop(page);
      },
      net::detached);
}

void EventStream::Drop(const std::shared_ptr<Page>& page) {
  if (page->closed) return;
  // Set before closing, so that coroutines woken by the close see it and leave `this` alone.
  page->closed = true;
  boost::system::error_code ignored;
  page->socket.shutdown(tcp::socket::shutdown_both, ignored);
  page->socket.close(ignored);
  // `page` must not refer to an element of pages_, which erasing shifts; callers pass their own
  // copies.
  std::erase(pages_, page);
}

}  // namespace qv::inspect

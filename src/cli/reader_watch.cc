#include "cli/reader_watch.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::cli {
namespace {

bool HasAReader(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

ReaderWatch::ReaderWatch(boost::asio::any_io_executor executor,
                         std::function<void()> on_gone)
    : watch_(std::move(executor)) {
  if (!HasAReader(STDOUT_FILENO)) return;
  // An epoll set of its own holds standard output with no event asked for:
  // the set turns readable once the kernel marks standard output with an
  // error or a hang-up (the pipe lost its reader), also when it is marked
  // already. Waiting on standard output itself would not do: Asio makes
  // whatever it waits on non-blocking, and with it the description that
  // standard output shares, so that a full pipe would fail the writes
  // instead of holding them.
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return;
  epoll_event watched{};
  watched.events = 0;
  if (epoll_ctl(set, EPOLL_CTL_ADD, STDOUT_FILENO, &watched) != 0) {
    close(set);
    return;
  }
  boost::system::error_code ec;
  watch_.assign(set, ec);
  if (ec) {
    close(set);
    return;
  }
  watch_.async_wait(
      boost::asio::posix::descriptor_base::wait_read,
      [on_gone = std::move(on_gone)](boost::system::error_code ec) {
        if (!ec) on_gone();
      });
}

}  // namespace qv::cli

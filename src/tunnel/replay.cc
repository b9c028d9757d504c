/*
 * Runs HTTP exchanges on one engine thread that drives a libcurl multi handle. Submit only queues
 * an exchange under a mutex and wakes that thread, whose loop adopts the queue, lets curl work,
 * collects finished transfers and sleeps until something happens. curl's callbacks fill the
 * Exchange while a hop runs; when the hop ends, it either becomes the next hop of a redirect or
 * reports through its completion and gives its easy handle back to a pool. Everything but the
 * queue and the stop flag is touched by the engine thread alone while it runs, so it needs no
 * lock.
 */
#include "tunnel/replay.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/build_config.h"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

const std::string kUserAgent =
    "getquorvanel/" + std::string(build_config::kVersion);

// Other 3xx codes, such as 300 and 304, go to the caller as ordinary answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// Returns the host without port, or an empty string when curl cannot parse the URL.
std::string HostOf(const std::string& url) {
  CURLU* handle = curl_url();
  std::string host;
  char* raw = nullptr;
  if (handle &&
      curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
    host = raw;
    curl_free(raw);
  }
  curl_url_cleanup(handle);
  return host;
}

// One local exchange, across the hops of its redirects.
struct Exchange {
  // Rewritten by FollowRedirect, so it describes the current hop, not the first one.
  LocalRequest request;
  ReplayEngine::Completion done;
  std::unique_ptr<CURL, EasyFree> easy;  // from the engine's pool
  std::unique_ptr<curl_slist, ListFree> header_list;
  // curl writes here during the transfer, so the Exchange must stay at one address while it runs.
  char error[CURL_ERROR_SIZE] = {};
  bool send_body = false;
  bool has_user_agent = false;  // else ours is sent
  int redirects = 0;
  std::string body;
  bool truncated = false;  // the body reached the limit; the rest is not read
  bool final_headers =
      false;  // this hop's final (non-1xx) header block arrived
  // Meaningful only while final_headers is true.
  Clock::time_point header_time;
};

// curl calls this once per header line. A status line opens a block and a blank line ends it, so
// "100 Continue" followed by "200 OK" passes two blank lines, and only the second, with status
// 200, sets the flag and the time. Returning anything but the full size would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->final_headers = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(exchange->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      exchange->final_headers = true;
      exchange->header_time = Clock::now();
    }
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  // Cannot wrap around, as the body never grows past kBodyLimit. With 10000 bytes held and 4096
  // arriving, room is 240: those are appended and the transfer ends. Finish still reports success,
  // because the headers had arrived.
  const size_t room = ReplayEngine::kBodyLimit - exchange->body.size();
  if (length <= room) {
    exchange->body.append(data, length);
    return length;
  }
  // Keep what fits and stop reading: a short count ends the transfer.
  exchange->body.append(data, room);
  exchange->truncated = true;
  return 0;
}

std::unique_ptr<curl_slist, ListFree> BuildHeaderList(
    const LocalRequest& request, bool* has_user_agent) {
  curl_slist* list = nullptr;
  bool has_accept = false, has_expect = false;
  *has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    has_accept |= name == "Accept";
    has_expect |= name == "Expect";
    *has_user_agent |= name == "User-Agent";
    // curl sends "Name;" as a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies the string, so the temporary may go.
    list = curl_slist_append(list, line.c_str());
  }
  // Suppress the fields curl would add on its own.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  // Without this, curl may announce a larger body with "Expect: 100-continue" and hold it back
  // while waiting for the server's go-ahead.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  return std::unique_ptr<curl_slist, ListFree>(list);
}

}  // namespace

class ReplayEngine::Impl {
 public:
  explicit Impl(std::chrono::milliseconds time_limit)
      : time_limit_(time_limit) {
    static std::once_flag global_init;
    // Global setup is once per process, however many engines are made.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_.reset(curl_multi_init());
    // Keep idle connections to the local server open for later events, also
    // when few exchanges run at the moment (curl's default follows the
    // number running and would close them).
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    stopping_ = true;
    curl_multi_wakeup(multi_.get());
    thread_.join();
    // Only after the join may this thread touch running_. Handles must leave the multi handle
    // before either is freed; the completions of these exchanges are not called.
    for (auto& [key, exchange] : running_) {
      curl_multi_remove_handle(multi_.get(), exchange->easy.get());
    }
  }

  void Submit(LocalRequest request, Completion done) {
    auto exchange = std::make_unique<Exchange>();
    exchange->request = std::move(request);
    exchange->done = std::move(done);
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      submitted_.push_back(std::move(exchange));
      // One wake-up per batch: the engine takes everything submitted so far.
      wake = submitted_.size() == 1;
    }
    if (wake) curl_multi_wakeup(multi_.get());
  }

 private:
  void Run() {
    while (!stopping_) {
      AdoptSubmitted();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      CollectFinished();
      // Sleeps until there is socket activity, a curl timer, a wake-up or one second has passed. A
      // wake-up sent before the poll begins makes it return at once, so a Submit that lands after
      // AdoptSubmitted is not left waiting.
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  void AdoptSubmitted() {
    std::vector<std::unique_ptr<Exchange>> batch;
    {
      const std::lock_guard lock(mutex_);
      // Swapping keeps the lock short and lets completions run without it, so a completion may
      // itself call Submit without deadlock.
      batch.swap(submitted_);
    }
    for (auto& exchange : batch) {
      exchange->easy = TakeHandle();
      const std::string& method = exchange->request.method;
      // An empty POST or PUT still counts as having a body, so it goes out with a length of zero.
      exchange->send_body = !exchange->request.body.empty() ||
                            (method != "GET" && method != "HEAD");
      exchange->header_list =
          BuildHeaderList(exchange->request, &exchange->has_user_agent);
      Start(std::move(exchange));
    }
  }

  // Sets up the current hop and hands it to the multi handle.
  void Start(std::unique_ptr<Exchange> exchange) {
    CURL* easy = exchange->easy.get();
    // The limit spans all hops: with 30 s allowed and 12 s gone since `started`, the next hop gets
    // 18000 ms. Zero must fail here, because curl takes a timeout of 0 as no limit.
    const auto remaining =
        time_limit_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now() - exchange->request.started);
    if (!easy || remaining.count() <= 0) {
      Fail(*exchange, easy ? "Operation timed out" : "out of memory");
      return;
    }
    // A pooled handle still holds the last hop's options, including pointers into an exchange that
    // may be gone. The reset drops them but not the open connections, which the multi handle
    // keeps.
    curl_easy_reset(easy);
    const LocalRequest& request = exchange->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Sends "/a/../b" as written; curl would otherwise resolve the dot segments.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY,
                     "");  // never a proxy for the local server
    // Keeps curl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Bodies are cut at kBodyLimit anyway; a small receive buffer keeps many
    // exchanges in flight cheap.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // Holds for redirect targets too, since each hop passes through here.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
    // Lets CollectFinished get from the easy handle back to its exchange.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->header_list.get());
    if (!exchange->has_user_agent) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.c_str());
    }
    // Also makes curl decode the answer, so OnBody then counts decoded bytes against kBodyLimit.
    if (request.accept_gzip)
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Tested before send_body: a HEAD request sends no body even if it has one, and curl does not
    // wait for one in the answer.
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (exchange->send_body) {
      // curl reads the body from here without copying it; the exchange owns it.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // This option turns the request into a POST, hence the explicit method for others below. The
      // size set above lets the body contain NUL bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Start also runs for later hops, so whatever the previous answer left must go; Finish reads
    // error and final_headers to judge this hop.
    exchange->error[0] = '\0';
    exchange->body.clear();
    exchange->truncated = false;
    exchange->final_headers = false;
    curl_multi_add_handle(multi_.get(), easy);
    // The map takes ownership, but the object stays where it is on the heap, so the pointers given
    // to curl remain valid.
    Exchange* key = exchange.get();
    running_.emplace(key, std::move(exchange));
  }

  void CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Exchange* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      // Copied first, because removing the handle invalidates the message.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_.get(), message->easy_handle);
      auto node = running_.extract(raw);
      std::unique_ptr<Exchange> exchange = std::move(node.mapped());
      Finish(std::move(exchange), code);
    }
  }

  void Finish(std::unique_ptr<Exchange> exchange, CURLcode code) {
    CURL* easy = exchange->easy.get();
    // Success depends on the headers, not on `code`: a body cut short by OnBody ends with a curl
    // error and still counts as an answer.
    if (!exchange->final_headers) {
      Fail(*exchange,
           exchange->error[0] ? exchange->error : curl_easy_strerror(code));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // The absolute target, which curl works out but does not follow by itself. It is null without
    // a Location field, and such a 3xx is returned as the result.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (IsRedirect(status) && location) {
      // The tenth redirect raises the count to 10 and is followed; the eleventh makes it 11 and
      // fails.
      if (++exchange->redirects > kMaxRedirects) {
        Fail(*exchange,
             "stopped after " + std::to_string(kMaxRedirects) + " redirects");
        return;
      }
      FollowRedirect(*exchange, status, location);
      Start(std::move(exchange));
      return;
    }
    // A failure after the header (time limit, broken body) keeps what was read.
    ReplayResult result;
    result.ok = true;
    result.status_code = static_cast<int>(status);
    result.body = std::move(exchange->body);
    // Counts from the start of the first hop, so time spent on redirects is included.
    result.latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        exchange->header_time - exchange->request.started);
    exchange->done(std::move(result));
    Recycle(std::move(exchange->easy));
  }

  static void FollowRedirect(Exchange& exchange, long status,
                             const char* location) {
    LocalRequest& request = exchange.request;
    // A POST answered with 303 goes on as a GET without body; with 307 or 308 it is repeated with
    // method and body unchanged.
    const bool to_get = (status == 301 || status == 302 || status == 303) &&
                        request.method != "GET" && request.method != "HEAD";
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      exchange.send_body = false;
    }
    // `location` belongs to the easy handle, which Start resets, so it is copied.
    std::string next(location);
    // Credentials stay with the host they were meant for.
    if (HostOf(next) != HostOf(request.url)) {
      // Ports are not compared: going from localhost:3000 to localhost:4000 keeps these fields.
      // Once erased they stay gone, even if a later hop returns to the first host.
      std::erase_if(request.headers, [](const auto& field) {
        return field.first == "Authorization" ||
               field.first == "Www-Authenticate" || field.first == "Cookie" ||
               field.first == "Cookie2";
      });
      // The old list still holds the erased fields, and Start sends the list, not request.headers.
      exchange.header_list = BuildHeaderList(request, &exchange.has_user_agent);
    }
    request.url = std::move(next);
  }

  // Ends the exchange with ok left false. The handle may be null here, when none could be made;
  // Recycle ignores that.
  void Fail(Exchange& exchange, std::string description) {
    ReplayResult result;
    result.error = std::move(description);
    result.latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - exchange.request.started);
    exchange.done(std::move(result));
    Recycle(std::move(exchange.easy));
  }

  // Easy handles are reused: making one per event costs more than the rest
  // of the event's work in curl.
  std::unique_ptr<CURL, EasyFree> TakeHandle() {
    if (idle_handles_.empty())
      return std::unique_ptr<CURL, EasyFree>(curl_easy_init());
    auto handle = std::move(idle_handles_.back());
    idle_handles_.pop_back();
    return handle;
  }

  void Recycle(std::unique_ptr<CURL, EasyFree> handle) {
    // A handle beyond the limit is freed on return, so a burst does not leave its peak number of
    // handles behind.
    if (handle && idle_handles_.size() < kMaxIdleHandles) {
      idle_handles_.push_back(std::move(handle));
    }
  }

  static constexpr long kMaxIdleConnections = 1024;
  static constexpr long kReceiveBufferSize = 4096;
  static constexpr std::size_t kMaxIdleHandles = 256;

  const std::chrono::milliseconds time_limit_;
  // Declared before the containers that own easy handles, so it is destroyed after them.
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Exchange>> submitted_;  // guarded by mutex_
  // The rest belongs to the engine thread.
  std::unordered_map<Exchange*, std::unique_ptr<Exchange>> running_;
  std::vector<std::unique_ptr<CURL, EasyFree>> idle_handles_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts after everything it uses exists
};

ReplayEngine::ReplayEngine(std::chrono::milliseconds time_limit)
    : impl_(std::make_unique<Impl>(time_limit)) {}

ReplayEngine::~ReplayEngine() = default;

void ReplayEngine::Submit(LocalRequest request, Completion done) {
  impl_->Submit(std::move(request), std::move(done));
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges: 1024 of 4096 becomes
  // 4096. If either call fails, the old limit simply stays.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tunnel

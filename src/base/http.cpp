/*
 * Wraps libcurl into a blocking send call and streaming reads, each request driven by a multi
 * handle of its own. Every request uses one process-wide Transport, whose share handle pools
 * connections, DNS and TLS sessions under per-kind mutexes and can redirect hosts named in an
 * environment variable. send sets up an easy handle, pumps it until the final answer's headers
 * arrive and returns a Response. Response::read then moves body bytes into the caller's buffer
 * through onBody, holding back at most one chunk. Cookies go from a CookieJar into each request
 * and are merged back after the headers and on cleanup.
 */
#include "base/http.hpp"

#include <curl/curl.h>

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qx::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kConnectLimitMs = 20'000;
// send waits for headers for the connect limit plus this, 50 s in all.
constexpr milliseconds kHeaderLimit{30'000};
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr long kIdlePerHost = 32;
// Sets libcurl's receive buffer size, which bounds each chunk onBody receives and therefore what
// spill can hold.
constexpr long kChunkBytes = 64 * 1024;

// An ASCII case-insensitive comparison of equal-length strings, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces, tabs, CR and LF from both ends; libcurl's header lines end in CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The process-wide shared transport: one share handle for connections, DNS and TLS sessions.
struct Transport {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the enum value in lock and unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  curl_slist* connectTo = nullptr;

  Transport() {
    // curl_global_init must run before any other libcurl call, and the first call to transport()
    // guarantees that.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (const char* env = std::getenv("QUILLAX_DEV_RESOLVE")) {
      for (const auto& [host, address] : parseHostOverrides(env)) {
        // "HOST:PORT:TO-HOST:TO-PORT" with an empty PORT for every port of the host.
        std::string to = address, toPort;
        auto colon = address.rfind(':');
        if (colon != std::string::npos && address.find(']', colon) == std::string::npos) {
          to = address.substr(0, colon);
          toPort = address.substr(colon + 1);
        }
        // In libcurl's CONNECT_TO form, an empty source port matches any port and an empty target
        // port keeps the original one.
        std::string entry = host + "::" + to + ":" + toPort;
        connectTo = curl_slist_append(connectTo, entry.c_str());
      }
    }
  }

  // The requested access kind is ignored, so every lock is exclusive.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Transport& transport() {
  // Never destroyed: requests may still run on detached tasks while the process exits.
  static Transport* t = new Transport();
  return *t;
}

}  // namespace

// Names match case-insensitively and the first match wins. The view points into the stored value
// and is valid while these Headers live.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : list_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// ---- cookie jar -------------------------------------------------------------------------------

namespace {

// Fields of one cookie line: domain, subdomains flag, path, secure, expiry, name, value.
std::vector<std::string_view> cookieFields(std::string_view line) {
  // Splitting "a\tb\t" gives "a", "b" and an empty last field. With no tab left, substr takes the
  // rest of the line.
  std::vector<std::string_view> f;
  std::size_t from = 0;
  for (;;) {
    auto tab = line.find('\t', from);
    f.push_back(line.substr(from, tab - from));
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  return f;
}

// The key is domain, path and name (fields 0, 2 and 5) with the "#HttpOnly_" prefix removed. An
// HttpOnly and a plain copy of the same cookie therefore replace each other. A line with fewer
// than 7 fields is its own key.
std::string cookieKey(std::string_view line) {
  auto f = cookieFields(line);
  if (f.size() < 7) return std::string(line);
  std::string domain(f[0]);
  if (domain.starts_with("#HttpOnly_")) domain.erase(0, 10);
  return domain + "\t" + std::string(f[2]) + "\t" + std::string(f[5]);
}

}  // namespace

void CookieJar::seed(std::string_view host, const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : cookies) {
    // A Netscape cookie line for the host and its subdomains, with path "/", not secure, and
    // expiry 0, which libcurl treats as a session cookie.
    std::string line = fmt::format(".{}\tTRUE\t/\tFALSE\t0\t{}\t{}", host, name, value);
    // A later cookie with the same key replaces the earlier one.
    byKey_[cookieKey(line)] = line;
  }
}

std::vector<std::string> CookieJar::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(byKey_.size());
  // Lines come out in key order.
  for (const auto& [k, line] : byKey_) out.push_back(line);
  return out;
}

void CookieJar::merge(const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  // Lines from libcurl overwrite jar entries with the same key.
  for (const auto& line : lines) byKey_[cookieKey(line)] = line;
}

// ---- one transfer -------------------------------------------------------------------------------

struct Response::Impl {
  // Each Response owns one multi handle that drives its single easy handle.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::shared_ptr<CookieJar> jar;
  // libcurl fills this on failure, and transferError prefers it to the generic text for the code.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Headers of the answer being received; reset at every new status line.
  Headers headers;
  bool headersDone = false;
  // Copied from the request so onHeader knows whether a redirect's blank line ends the headers.
  bool followRedirects = true;

  // Body delivery: the caller's buffer while a read runs, plus at most one chunk held back.
  char* dest = nullptr;
  // dest and destCap are set only while read runs; destLen counts the bytes delivered during that
  // read.
  std::size_t destCap = 0;
  std::size_t destLen = 0;
  // spill holds the bytes of a chunk the caller's buffer could not take, and spillAt is how many
  // of them read has handed out.
  std::string spill;
  std::size_t spillAt = 0;
  bool paused = false;
  // Lets send tell a failure before any final answer apart from one during the body.
  bool answered = false;  // the final answer's headers or body arrived

  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() { cleanup(); }

  // Cookies are taken from the easy handle before it is freed, and the handle leaves the multi
  // handle before either is cleaned up. Each pointer is nulled, so close followed by the
  // destructor does no double free.
  void cleanup() {
    if (easy != nullptr) {
      saveCookies();
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    if (headerList != nullptr) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
  }

  void saveCookies() {
    if (!jar || easy == nullptr) return;
    curl_slist* list = nullptr;
    // The list returned for COOKIELIST belongs to the caller and is freed below.
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    std::vector<std::string> lines;
    for (auto* p = list; p != nullptr; p = p->next) lines.emplace_back(p->data);
    curl_slist_free_all(list);
    jar->merge(lines);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Impl*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // Each status line of a redirect hop or a 1xx answer starts a new block, so only the last
    // answer's headers remain.
    if (line.starts_with("HTTP/")) {
      d->headers.clear();
      return n;
    }
    std::string_view t = trim(line);
    // A blank line ends a block, which is final unless it is 1xx or a redirect libcurl will
    // follow. A 302 with Location and following on keeps waiting. A 304, or a 302 without
    // Location, is final.
    if (t.empty()) {
      long code = 0;
      curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code < 200;
      bool followed = d->followRedirects && code >= 300 && code < 400 && code != 304 && d->headers.get("Location");
      if (!interim && !followed) {
        d->headersDone = true;
        d->answered = true;
      }
      return n;
    }
    auto colon = t.find(':');
    // Lines without ':' are dropped. "Content-Length:  12\r\n" is stored as "Content-Length" and
    // "12".
    if (colon != std::string_view::npos)
      d->headers.add(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Impl*>(self);
    std::size_t n = size * count;
    // Any body byte counts as the final answer and ends the header wait in send.
    d->answered = true;
    d->headersDone = true;
    bool spillEmpty = d->spillAt >= d->spill.size();
    // With room in the caller's buffer and nothing held, what fits is copied and the rest is held.
    // For example, a 64 KiB chunk into a 16 KiB buffer copies 16 KiB and holds 48 KiB.
    if (spillEmpty && d->dest != nullptr && d->destLen < d->destCap) {
      std::size_t room = d->destCap - d->destLen;
      std::size_t take = std::min(room, n);
      std::memcpy(d->dest + d->destLen, data, take);
      d->destLen += take;
      if (take < n) {
        d->spill.assign(data + take, n - take);
        d->spillAt = 0;
      }
      return n;
    }
    // With no buffer or a full one, but nothing held yet, the whole chunk is held.
    if (spillEmpty) {
      d->spill.assign(data, n);
      d->spillAt = 0;
      return n;
    }
    // A chunk arriving while another is still held pauses the transfer. libcurl keeps the chunk
    // and delivers it again after the unpause in read.
    d->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // One step of the transfer: performs what is ready and notes its end.
  void perform() {
    int running = 0;
    // curl_multi_perform does only the work that is ready and does not wait. The end of this
    // transfer is found through the message queue.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
        // The end of a transfer also ends the header wait in send, even when no headers came.
        headersDone = true;
      }
    }
  }

  // A timed-out transfer becomes timeout, and a bad scheme, URL or redirect chain becomes
  // protocol. Everything else is network, and the libcurl code is kept as the error code.
  Error transferError() const {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    ErrorKind kind = ErrorKind::network;
    if (result == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::timeout;
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_URL_MALFORMAT)
      kind = ErrorKind::protocol;
    return Error(kind, detail, static_cast<int>(result));
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Response::~Response() = default;

void Response::close() {
  if (impl_) impl_->cleanup();
}

Result<std::size_t> Response::read(std::span<char> buf, std::stop_token stop) {
  Impl* d = impl_.get();
  // A response closed by close() or by an idle timeout fails every later read.
  if (d == nullptr || d->easy == nullptr) return fail(ErrorKind::network, "read on a closed answer");
  // An empty buffer returns 0, the same value that marks the end of the body.
  if (buf.empty()) return std::size_t{0};
  // Held bytes are served first without driving libcurl. A 48 KiB spill and a 16 KiB buffer take
  // three reads.
  if (d->spillAt < d->spill.size()) {
    std::size_t take = std::min(buf.size(), d->spill.size() - d->spillAt);
    std::memcpy(buf.data(), d->spill.data() + d->spillAt, take);
    d->spillAt += take;
    return take;
  }
  // Once the transfer has ended, each read gives 0 or repeats the stored error.
  if (d->done) {
    if (d->result != CURLE_OK) return fail(d->transferError());
    return std::size_t{0};
  }
  d->dest = buf.data();
  d->destCap = buf.size();
  d->destLen = 0;
  // The guard clears dest on every return, so a callback running outside read never writes into a
  // buffer the caller has released.
  struct Reset {
    Impl* d;
    ~Reset() {
      d->dest = nullptr;
      d->destCap = 0;
    }
  } reset{d};
  if (d->paused) {
    d->paused = false;
    // dest is set before the unpause, so a chunk libcurl delivers at once can go straight into the
    // caller's buffer.
    curl_easy_pause(d->easy, CURLPAUSE_CONT);  // may deliver the held chunk right here
  }
  // A stop request wakes curl_multi_poll, so cancellation does not wait for the end of a poll
  // slice.
  std::stop_callback wake(stop, [multi = d->multi] { curl_multi_wakeup(multi); });
  // The idle limit counts from the start of each read call, so any bytes returned restart it. On
  // timeout the response is closed for good.
  auto idleEnd = Clock::now() + idleLimit_;
  for (;;) {
    if (d->destLen > 0) return d->destLen;
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    d->perform();
    if (d->destLen > 0) return d->destLen;
    if (d->done) {
      if (d->result != CURLE_OK) return fail(d->transferError());
      return std::size_t{0};
    }
    auto left = std::chrono::duration_cast<milliseconds>(idleEnd - Clock::now());
    if (left <= milliseconds::zero()) {
      close();
      return fail(ErrorKind::timeout,
                  fmt::format("no data received for {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(idleLimit_).count()));
    }
    // Each poll waits at most 1 s or the idle time left, whichever is shorter.
    curl_multi_poll(d->multi, nullptr, 0, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1000)), nullptr);
  }
}

// The size check runs before each append. With a limit of 64, a body of 100 bytes fails as soon as
// a chunk would take the total past 64.
Result<std::string> Response::readAll(std::stop_token stop, std::size_t limit) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = read(buf, stop);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail(ErrorKind::protocol, "answer too large");
    out.append(buf.data(), *n);
  }
}

// Sets up the handles, pumps the transfer until the final headers or an end, then fills the
// Response's status, headers, final URL and length.
Result<std::unique_ptr<Response>> send(const Request& req, std::stop_token stop) {
  Transport& tr = transport();
  auto d = std::make_unique<Response::Impl>();
  d->easy = curl_easy_init();
  d->multi = curl_multi_init();
  // Whichever handle was created is released by the Impl destructor when d goes out of scope.
  if (d->easy == nullptr || d->multi == nullptr) return fail(ErrorKind::failed, "cannot start a request");
  d->followRedirects = req.followRedirects;
  d->jar = req.jar;
  CURL* e = d->easy;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, tr.share);
  // Stops libcurl from using signals for its timeouts, which the libcurl docs require in
  // multithreaded programs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->errbuf);
  // Both the first request and every redirect are limited to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kIdlePerHost);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
  if (tr.connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, tr.connectTo);
  // A totalLimit of 0 sets no overall limit, and the transfer then ends only on the header wait,
  // the idle limit or a failure.
  if (req.totalLimit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalLimit.count()));

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST, or any method with a body, sends the body. The size is set before COPYPOSTFIELDS so
    // libcurl copies exactly that many bytes, embedded NULs included. A PUT with a body gets the
    // body plus the custom method "PUT".
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  bool hasExpect = false, hasType = false;
  for (const auto& h : req.headers) {
    if (iequals(h.name, "Expect")) hasExpect = true;
    if (iequals(h.name, "Content-Type")) hasType = true;
    // An empty value needs the "Name;" form to be sent at all.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    d->headerList = curl_slist_append(d->headerList, line.c_str());
  }
  // "Expect:" with no value stops libcurl from adding its own Expect header, while an Expect
  // header from the caller is kept.
  if (!hasExpect) d->headerList = curl_slist_append(d->headerList, "Expect:");
  // A body is not a form unless the caller says so.
  if (!hasType && !req.body.empty()) d->headerList = curl_slist_append(d->headerList, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, d->headerList);

  if (req.jar) {
    // An empty COOKIEFILE turns on the cookie engine without reading a file, and each jar line is
    // then loaded in Netscape form.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    for (const auto& line : req.jar->lines()) curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
  }

  curl_multi_add_handle(d->multi, e);

  std::stop_callback wake(stop, [multi = d->multi] { curl_multi_wakeup(multi); });
  // Starts the 50 s header deadline, counted from the moment the handle is added.
  auto headerEnd = Clock::now() + milliseconds(kConnectLimitMs) + kHeaderLimit;
  while (!d->headersDone) {
    // Returning here destroys d, which saves the cookies and frees the handles.
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    d->perform();
    if (d->headersDone) break;
    auto left = std::chrono::duration_cast<milliseconds>(headerEnd - Clock::now());
    if (left <= milliseconds::zero()) return fail(ErrorKind::timeout, "no answer from the server");
    curl_multi_poll(d->multi, nullptr, 0, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1000)), nullptr);
  }
  // A transfer that failed before a final answer arrived (no connection, a refused redirect) is an
  // error; one that failed later is reported by the reads of the body.
  if (d->done && d->result != CURLE_OK && !d->answered) return fail(d->transferError());

  // The constructor is private to the Response class, so new is used here rather than make_unique.
  std::unique_ptr<Response> resp(new Response(std::move(d)));
  Response::Impl* impl = resp->impl_.get();
  long code = 0;
  curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &code);
  resp->status_ = static_cast<int>(code);
  resp->headers_ = impl->headers;
  char* effective = nullptr;
  if (curl_easy_getinfo(impl->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    resp->finalURL_ = effective;
  else
    resp->finalURL_ = req.url;
  auto te = resp->headers_.get("Transfer-Encoding");
  // A Content-Length with a chunked body is ignored. A value that is not a whole non-negative
  // number, such as "12abc", also leaves contentLength_ unchanged.
  bool chunked = te && te->find("chunked") != std::string_view::npos;
  if (auto cl = resp->headers_.get("Content-Length"); cl && !chunked) {
    std::int64_t v = -1;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && end == cl->data() + cl->size() && v >= 0) resp->contentLength_ = v;
  }
  // Cookies are saved once the headers have arrived, so this answer's Set-Cookie values reach the
  // jar before the body is read. cleanup saves them again.
  impl->saveCookies();
  return resp;
}

std::string_view reasonPhrase(int status) {
  // Known statuses map to their standard phrase, and any other status gives an empty view.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::map<std::string, std::string> parseHostOverrides(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    // After the last entry the text becomes empty, which ends the loop. A trailing comma leaves an
    // empty remainder.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return out;
}

}  // namespace qx::http

/*
 * Runs one download of one item on its own task and records the outcome in the shared item. run
 * reads the item's URL and turns torrent links away. It then resumes the existing layout or probes
 * the link, and lets supervise drive the segment workers. Afterwards it joins the workers and sets
 * the final state. Every road through run ends in endSteps, which closes any leftover probe
 * answer, zeroes the speed and reports to the host with no lock held. stop only sets stopd and
 * requests a stop on ctx, whose token send attaches to every request.
 */
#include "transfer/downloader.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "base/url.hpp"
#include "manager/naming.hpp"
#include "torrent/magnet.hpp"
#include "transfer/errors.hpp"

namespace qx::transfer {

namespace fs = std::filesystem;
using manager::State;

// The factor is held to 1..5: with a 1000 ms unit a first failure waits 1 s, a seventh waits 5 s,
// and a zero or negative count still waits one unit.
std::chrono::milliseconds retryWait(int failures, std::chrono::milliseconds unit) {
  return unit * std::clamp(failures, 1, 5);
}

Downloader::Downloader(std::shared_ptr<manager::Item> item, RunHost& host, Timing timing)
    : it(std::move(item)), m(host), timing_(timing) {}

Downloader::~Downloader() {
  // Stop is requested first so requests bound to ctx end, and the joins done by clear do not wait
  // out whole transfers.
  ctx.request_stop();
  workers_.clear();  // joins any worker still running
}

void Downloader::stop() {
  // stopd marks the end as deliberate; finishWithError and run turn it into paused instead of
  // error.
  stopd = true;
  ctx.request_stop();
}

std::string Downloader::target() const {
  if (!directURL.empty()) return directURL;
  std::lock_guard lock(it->mu);
  return it->URL;
}

std::string Downloader::userAgent() const {
  // The item's own agent is preferred over a replayed session's, and the built-in browser string
  // is the last resort.
  if (!it->UserAgent.empty()) return it->UserAgent;
  if (!ua.empty()) return ua;
  return std::string(kBrowserUserAgent);
}

int Downloader::activeCount() const {
  return static_cast<int>(active.size());
}

int Downloader::maxConn() const {
  // One connection when ranges are unsupported, the size is unknown or zero, or single is set.
  // Otherwise it is the item's count capped by connCap, where a result below 2 also means one:
  // Connections 8 with connCap 3 gives 3.
  if (!it->Resumable || it->Size < 1 || single) return 1;
  std::int64_t n = std::min<std::int64_t>(connCap, it->Connections);
  return n < 2 ? 1 : static_cast<int>(n);
}

Result<http::Request> Downloader::newRequest(std::string method, std::string address) const {
  auto parsed = parseURL(address);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(ErrorKind::invalid, "unsupported address scheme \"" + parsed->scheme + "\"");
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(address);
  // The lock covers the reads of the item's agent, referer and cookies below; userAgent expects it
  // held.
  std::lock_guard lock(it->mu);
  req.headers.push_back({"User-Agent", userAgent()});
  req.headers.push_back({"Accept", "*/*"});
  req.headers.push_back({"Accept-Encoding", "identity"});
  // With a resolver's direct link, the item's own URL is sent as the referer in place of any
  // stored one.
  if (!directURL.empty())
    req.headers.push_back({"Referer", it->URL});
  else if (!it->Referer.empty())
    req.headers.push_back({"Referer", it->Referer});
  // An attached jar supplies the cookies, so the item's raw cookie text is sent only when there is
  // no jar.
  if (!jar && !it->Cookies.empty()) req.headers.push_back({"Cookie", it->Cookies});
  req.jar = jar;
  return req;
}

Result<std::unique_ptr<http::Response>> Downloader::send(const http::Request& req) const {
  // The run's stop token lets stop() end a request in progress; the idle limit then closes an
  // answer that sends nothing for timing_.idleLimit.
  auto resp = http::send(req, ctx.get_token());
  if (resp) (*resp)->setIdleLimit(timing_.idleLimit);
  return resp;
}

void Downloader::setNote(std::string text) {
  std::lock_guard lock(it->mu);
  it->note = std::move(text);
}

void Downloader::finishWithError(const Error& e) {
  std::lock_guard lock(it->mu);
  // A host-imposed wait requeues the item. RetryAt is now plus the host's delay plus 30 s, so a
  // 120 s wait retries 150 s from now, and the old error text is cleared.
  if (isWaitError(e)) {
    it->RetryAt = timing_.clock->wallNow() + waitOf(e) + std::chrono::seconds(30);
    it->Error.clear();
    it->State = State::queued;
  } else if (!stopd) {
    it->State = State::error;
    it->Error = e.text();
  } else if (it->State == State::downloading) {
    it->State = State::paused;
  }
}

void Downloader::releaseFirst() {
  // The answer is moved out under the lock and closed after the lock is released, so the close
  // never runs with the item locked.
  std::unique_ptr<http::Response> taken;
  {
    std::lock_guard lock(it->mu);
    taken = std::move(first);
  }
  if (taken) taken->close();
}

Result<void> Downloader::complete() {
  // An unknown size, below zero, becomes the number of bytes actually received, so the truncate
  // cuts the file to what arrived.
  if (it->Size < 0) it->Size = it->downloaded();
  fs::path part = it->partPath();
  if (::truncate(part.c_str(), it->Size) != 0) return fail(systemError(part.string(), errno));
  fs::path target = it->fullPath();
  // Never over an existing file, even one that appears between the choice and the rename.
  for (;;) {
    // When the name is taken a fresh one is chosen; RENAME_NOREPLACE fails with EEXIST if a file
    // appears before the rename, and the loop picks again. Any other error returns with the part
    // file left in place.
    if (pathExists(target)) target = manager::unique(target);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) return fail(systemError(part.string(), errno));
  }
  // The final name can differ from the one claimed at probe time when the loop had to pick
  // another.
  it->FileName = target.filename().string();
  it->Finished = timing_.clock->wallNow();
  it->State = State::completed;
  return {};
}

void Downloader::run() {
  std::string url;
  {
    std::lock_guard lock(it->mu);
    url = it->URL;
  }
  auto endSteps = [&] {
    releaseFirst();
    {
      std::lock_guard lock(it->mu);
      it->speed = 0;
    }
    m.onDone(*this);
  };

  // The BitTorrent road and the file-host resolvers plug in here.
  if (torrent::isTorrentLink(url)) {
    // A torrent link is refused at once, yet still passes through endSteps so the host gets its
    // report.
    finishWithError(Error(ErrorKind::failed, "BitTorrent downloads are not available in this version"));
    endSteps();
    return;
  }

  bool resume = false;
  {
    std::lock_guard lock(it->mu);
    // Resuming needs a segment layout, a name, a folder, range support and the partial file on
    // disk; without any of them the link is probed again and the item laid out afresh.
    resume = !it->Segments.empty() && !it->FileName.empty() && !it->Folder.empty() && it->Resumable &&
             pathExists(it->partPath());
  }
  if (!resume) {
    if (auto probed = probe(); !probed) {
      // The probe's torrent signal has no road to continue on here, so it becomes a plain failure
      // with its own text.
      if (isTorrentSignal(probed.error()))
        finishWithError(
            Error(ErrorKind::failed,
                  "this link serves a torrent, and BitTorrent downloads are not available in this version"));
      else
        finishWithError(probed.error());
      endSteps();
      return;
    }
  }

  supervise();

  bool failed;
  {
    std::lock_guard lock(it->mu);
    failed = !fatal.empty();
  }
  // A worker's fatal error stops the others before the join, so clear does not wait for their
  // remaining ranges.
  if (failed) ctx.request_stop();
  workers_.clear();  // waits for every worker

  {
    std::lock_guard lock(it->mu);
    // A worker's fatal error outranks everything else. Otherwise a run that was not stopped is
    // completed, and a stopped run that was still downloading becomes paused.
    if (!fatal.empty()) {
      it->State = State::error;
      it->Error = fatal;
    } else if (!stopd) {
      // complete runs with the item's lock held, as it requires.
      if (auto done = complete(); !done) {
        it->State = State::error;
        it->Error = done.error().text();
      }
    } else if (it->State == State::downloading) {
      it->State = State::paused;
    }
  }
  endSteps();
}

void seedCookies(http::CookieJar& jar, std::string_view siteAddress, std::string_view cookieText) {
  // All cookies are stored for the host of the site address, with no domain or path of their own.
  std::string host = hostOf(siteAddress);
  std::vector<std::pair<std::string, std::string>> cookies;
  while (!cookieText.empty()) {
    auto semi = cookieText.find(';');
    std::string_view part = cookieText.substr(0, semi);
    cookieText = semi == std::string_view::npos ? std::string_view() : cookieText.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    auto eq = part.find('=');
    // Pieces without '=' or with an empty name are skipped, while an empty value is kept: "a=1; ;
    // b" yields only a=1.
    if (eq == std::string_view::npos || eq == 0) continue;
    cookies.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  jar.seed(host, cookies);
}

}  // namespace qx::transfer

// The segment workers and the supervision loop that splits the file between them.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <cerrno>

#include "shell/i18n.hpp"
#include "transfer/downloader.hpp"
#include "transfer/errors.hpp"
#include "transfer/throttle.hpp"

namespace qx::transfer {

using manager::Segment;
using namespace std::chrono_literals;

// Loops until the run is stopped, `fatal` is set, or every segment is complete with no worker left
// in `active`. Each round, under it->mu, it first relaunches unfinished segments that have no
// worker, then splits running ones while slots remain. It then pauses, and after each samplePeriod
// it folds the bytes counted in `tick` into it->speed.
void Downloader::supervise() {
  Clock& clock = *timing_.clock;
  auto stop = ctx.get_token();
  SteadyTime sampleStart = clock.now();
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(it->mu);
      if (!fatal.empty()) return;
      bool allComplete = std::all_of(it->Segments.begin(), it->Segments.end(), [](auto& s) { return s->Complete(); });
      // Both conditions are needed: a worker stays in `active` until work() has returned, even
      // after its segment is complete.
      if (allComplete && active.empty()) return;

      auto isActive = [&](const std::shared_ptr<Segment>& s) {
        return std::find(active.begin(), active.end(), s) != active.end();
      };
      // Restart idle segments first; split only when every unfinished one has a worker.
      for (std::size_t i = 0; i < it->Segments.size() && activeCount() < maxConn(); ++i) {
        auto& s = it->Segments[i];
        // isActive compares shared_ptr identity, so a segment counts as busy only while its own
        // entry from launch() is still listed.
        if (!s->Complete() && !isActive(s)) launch(s);
      }
      // Each pass splits the active segment with the most Remaining(). It stops when there are no
      // free slots, no workers, an open end, or too little left to split.
      while (activeCount() < maxConn() && !active.empty()) {
        auto largest = *std::max_element(active.begin(), active.end(),
                                         [](auto& a, auto& b) { return a->Remaining() < b->Remaining(); });
        // An End below 0 means the size is unknown, so there is no upper half to hand out.
        if (largest->End < 0) break;
        // Example: Pos 1000, End 1999 gives rest 1000 and mid 1500. The new segment covers
        // 1500..1999, and the old one now ends at 1499. Its worker's next flush in transferOnce
        // clamps to the lowered End and stops there.
        std::int64_t rest = largest->End - largest->Pos() + 1;
        if (rest < kSmallestSplit) break;
        std::int64_t mid = largest->Pos() + rest / 2;
        auto upper = std::make_shared<Segment>(Segment{mid, largest->End, 0});
        largest->End = mid - 1;
        it->Segments.push_back(upper);
        launch(upper);
      }
    }
    // Each round gets a fresh stop_source, published under wakeMu_, so wakeSupervisor() cuts short
    // only the pause that is current.
    std::stop_source wake;
    {
      std::lock_guard lock(wakeMu_);
      wake_ = wake;
    }
    {
      // The pause ends early when a worker stops (its slot is free again) or the run is stopped.
      std::stop_callback onStop(stop, [wake]() mutable { wake.request_stop(); });
      sleepFor(clock, timing_.supervisionPause, wake.get_token());
    }
    if (stop.stop_requested()) return;
    auto now = clock.now();
    auto elapsed = now - sampleStart;
    if (elapsed >= timing_.samplePeriod) {
      // exchange(0) reads and clears the counter in one step, so bytes that workers add meanwhile
      // count toward the next period.
      double bytes = static_cast<double>(tick.exchange(0));
      double sample = bytes / std::chrono::duration<double>(elapsed).count();
      std::lock_guard lock(it->mu);
      // The first sample is taken as is; later ones blend 60% old with 40% new. For example, speed
      // 1000 and sample 2000 give 1400.
      it->speed = it->speed <= 0 ? sample : 0.6 * it->speed + 0.4 * sample;
      sampleStart = now;
    }
  }
}

// Called from supervise() with it->mu held. The segment enters `active` before its thread exists,
// so the next isActive check already sees it. The thread removes it afterwards and wakes the
// supervisor, so the freed slot is reused without waiting out the pause.
void Downloader::launch(std::shared_ptr<Segment> seg) {
  active.push_back(seg);
  workers_.emplace_back([this, seg] {
    work(seg);
    {
      std::lock_guard lock(it->mu);
      active.erase(std::find(active.begin(), active.end(), seg));
    }
    wakeSupervisor();
  });
}

// The lock is needed because supervise() replaces wake_ every round.
void Downloader::wakeSupervisor() {
  std::lock_guard lock(wakeMu_);
  wake_.request_stop();
}

// Runs transferOnce on one segment until it is complete, the run stops, or a failure is permanent.
// Each attempt copies its inputs under it->mu and transfers without the lock. transferOnce resets
// `failures` whenever bytes are written, so MaxRetries limits consecutive attempts that make no
// progress.
void Downloader::work(std::shared_ptr<Segment> seg) {
  std::vector<char> buf(kWorkerBuffer);
  int failures = 0;
  auto stop = ctx.get_token();
  while (!stop.stop_requested()) {
    std::int64_t start, end;
    bool resumable;
    std::string part;
    std::unique_ptr<http::Response> answer;
    {
      std::lock_guard lock(it->mu);
      if (seg->Complete()) return;
      start = seg->Pos();
      end = seg->End;
      resumable = it->Resumable;
      part = it->partPath().string();
      // The response already held in `first` is used by the worker that starts at byte 0; moving
      // it out means it is consumed once.
      if (first && start == 0) answer = std::move(first);
      if (!answer && !resumable && start > 0) {
        // A server without ranges can only be read from the beginning.
        seg->Done = 0;
        seg->Written = 0;
        start = 0;
      }
    }
    // Note the argument order: end comes before start.
    auto result = transferOnce(*seg, std::move(answer), resumable, end, start, part, failures, buf);
    if (stop.stop_requested()) return;
    bool complete;
    {
      std::lock_guard lock(it->mu);
      complete = seg->Complete();
    }
    if (result) {
      if (complete) return;
      continue;
    }
    // An attempt that failed after its last needed bytes were written still finishes the segment.
    if (complete) return;
    ++failures;
    const Error& e = result.error();
    // Client errors are final except 408 and 429. Otherwise, with MaxRetries 3, the fourth
    // consecutive failure is final.
    bool permanent = (isHttpError(e) && e.code() >= 400 && e.code() <= 499 && e.code() != 408 && e.code() != 429) ||
                     failures > m.settings().MaxRetries;
    if (permanent) {
      std::lock_guard lock(it->mu);
      // With other workers running, the cap drops to one below the current count and the segment
      // is left unfinished. Only a lone worker sets `fatal`, which ends supervise().
      int n = activeCount();
      if (n >= 2)
        connCap = n - 1;
      else
        fatal = e.text();
      return;
    }
    // sleepFor returns false when stop is requested during the wait.
    if (!sleepFor(*timing_.clock, retryWait(failures, timing_.retryUnit), stop)) return;
  }
}

namespace {

// The first byte of a "bytes first-last/total" value; -1 when it does not read.
std::int64_t rangeStart(std::string_view v) {
  if (!v.starts_with("bytes ")) return -1;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || i == v.size() || v[i] != '-') return -1;
  return n;
}

// Closes the descriptor on scope exit, so every return path in transferOnce closes the part file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// pwrite at an explicit offset lets several workers share the part file without sharing a file
// position. Short writes advance the cursor, e.g. n 10 with w 4 leaves n 6 at at+4; EINTR retries.
Result<void> writeAll(int fd, const char* data, std::int64_t n, std::int64_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, static_cast<std::size_t>(n), at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(path, errno));
    }
    data += w;
    n -= w;
    at += w;
  }
  return {};
}

}  // namespace

// One HTTP exchange for a segment: it sends a GET (with Range when resumable) unless a response is
// passed in, checks the status and Content-Range, then reads into buf and writes flushes at the
// right offsets of the part file.
Result<void> Downloader::transferOnce(Segment& seg, std::unique_ptr<http::Response> answer, bool resumable,
                                      std::int64_t end, std::int64_t start, const std::string& partPath, int& failures,
                                      std::vector<char>& buf) {
  auto stop = ctx.get_token();
  if (!answer) {
    auto req = newRequest("GET", target());
    if (!req) return fail(req.error());
    // The Range end is inclusive; an unknown end asks for everything from `start`.
    if (resumable)
      req->headers.push_back(
          {"Range", end >= 0 ? fmt::format("bytes={}-{}", start, end) : fmt::format("bytes={}-", start)});
    auto sent = send(*req);
    if (!sent) return fail(sent.error());
    answer = std::move(*sent);
  }
  if (answer->status() >= 400) return fail(httpError(answer->status()));
  // A resumable transfer needs 206, since a 200 answer would resend the file from byte 0.
  if (resumable && answer->status() != 206) return fail(ErrorKind::protocol, shell::T("err.resume"));
  // A partial answer must start where it was asked to: a server that sends other bytes would
  // corrupt the file.
  if (answer->status() == 206 && rangeStart(answer->headers().get("Content-Range").value_or("")) != start)
    return fail(ErrorKind::protocol, shell::T("err.resume"));

  Fd file;
  // There is no O_CREAT flag, so the part file must already exist.
  file.fd = ::open(partPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(systemError(partPath, errno));
  std::int64_t pos = start;

  Clock& clock = *timing_.clock;
  Throttle& throttle = downloadThrottle();
  std::size_t held = 0;
  SteadyTime flushTime = clock.now();
  for (;;) {
    // Reads land after the bytes already held, so the buffer fills across reads until a flush.
    auto got = answer->read(std::span<char>(buf.data() + held, buf.size() - held), stop);
    std::size_t k = got ? *got : 0;
    // A failed read gives `got` false; a read of 0 bytes marks the end of the body.
    bool ended = got && k == 0;
    if (k > 0) {
      throttle.take(static_cast<std::int64_t>(k), stop);
      held += k;
    }
    // Held bytes are written before a read error is returned, so data already received is kept.
    if (held >= 1 && (!got || ended || held == buf.size() || clock.now() - flushTime >= timing_.flushPeriod)) {
      SteadyTime now2 = clock.now();
      std::int64_t take;
      bool last;
      {
        std::lock_guard lock(it->mu);
        // The end is re-read at every flush because supervise() may lower it. Example: End 1499,
        // Pos 1400, held 4096 gives take 100 and last true; the surplus bytes are dropped.
        if (seg.End >= 0) {
          std::int64_t limit = seg.End - seg.Pos() + 1;
          take = limit > 0 ? std::min<std::int64_t>(static_cast<std::int64_t>(held), limit) : 0;
          last = limit <= 0 || static_cast<std::int64_t>(held) >= limit;
        } else {
          take = static_cast<std::int64_t>(held);
          last = false;
        }
        // Done is raised before the write and lowered again if the write fails.
        seg.Done += take;
      }
      if (take > 0) {
        if (auto w = writeAll(file.fd, buf.data(), take, pos, partPath); !w) {
          std::lock_guard lock(it->mu);
          seg.Done -= take;
          return fail(w.error());
        }
        pos += take;
        {
          std::lock_guard lock(it->mu);
          // Written catches up with Done only once the bytes are on the part file.
          seg.Written = seg.Done;
        }
        tick.fetch_add(take, std::memory_order_relaxed);
        failures = 0;
      }
      // Once the segment's end is reached it returns at once, without reading the rest of the
      // body.
      if (last) return {};
      held = 0;
      flushTime = now2;
    }
    if (ended) {
      std::lock_guard lock(it->mu);
      if (seg.End < 0) {
        // With an unknown end, the end becomes the last byte received and the file size is fixed
        // from it; an empty body gets Segment::kEmpty.
        seg.End = seg.Pos() > 0 ? seg.Pos() - 1 : Segment::kEmpty;
        it->Size = seg.Pos();
        return {};
      }
      // A body that ends before the known end is reported as a network error, so work() retries
      // it.
      if (seg.End >= seg.Pos()) return fail(ErrorKind::network, shell::T("err.interrupted"));
      return {};
    }
    if (!got) return fail(got.error());
  }
}

}  // namespace qx::transfer

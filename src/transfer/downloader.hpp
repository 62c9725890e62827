#pragma once
// One run of one download: the road chosen by the link, the probe of a direct link, the segment
// workers, and the final state recorded in the item.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "manager/model.hpp"

namespace qx::transfer {

class Downloader;

// What a run needs from the manager that started it.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual manager::Settings settings() const = 0;
  // The end-of-run report, called once on every road with no lock held.
  virtual void onDone(Downloader& d) = 0;
};

// The engine's time constants; tests shorten them.
struct Timing {
  Clock* clock = &systemClock();
  std::chrono::milliseconds supervisionPause{150};
  std::chrono::milliseconds samplePeriod{500};
  std::chrono::milliseconds flushPeriod{100};
  std::chrono::milliseconds idleLimit{30'000};  // no byte for this long closes the connection
  std::chrono::milliseconds retryUnit{1000};    // a retry waits min(failures, 5) units
};

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";
inline constexpr std::int64_t kSmallestSplit = 524288;
inline constexpr std::size_t kWorkerBuffer = 65536;

// The wait before retry number `failures` (1, 2, 3…): that many units, at most five.
std::chrono::milliseconds retryWait(int failures, std::chrono::milliseconds unit);

class Downloader {
 public:
  Downloader(std::shared_ptr<manager::Item> item, RunHost& host, Timing timing = {});
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Runs the item to its end and reports to the host; called on a task of its own.
  void run();
  // Stops the run: pause, restart, removal, shutdown. Never waits.
  void stop();

  // A request for `address` with the item's user agent, referer and cookies.
  Result<http::Request> newRequest(std::string method, std::string address) const;
  // Sends a request with the item's cookie jar when it has one, bound to the run.
  Result<std::unique_ptr<http::Response>> send(const http::Request& req) const;
  void setNote(std::string text);
  // Records a failed run in the item.
  void finishWithError(const Error& e);
  // Takes the probe's answer back and closes it.
  void releaseFirst();
  // Truncates the partial file to the size and renames it to a free final name; the caller holds
  // the item's lock.
  Result<void> complete();
  // Learns size, range support and name from the first answer and lays the item out.
  Result<void> probe();

  std::string target() const;
  std::string userAgent() const;  // caller holds the item's lock
  int activeCount() const;        // caller holds the item's lock
  int maxConn() const;            // caller holds the item's lock
  std::stop_token token() const { return ctx.get_token(); }

  std::shared_ptr<manager::Item> it;
  RunHost& m;
  std::stop_source ctx;
  std::string directURL;                 // a resolver's direct link; empty means the item's URL
  std::shared_ptr<http::CookieJar> jar;  // on the file-host roads
  bool single = false;                   // one connection only
  std::string ua;                        // user agent of a replayed browser session

  // Guarded by the item's lock.
  std::vector<std::shared_ptr<manager::Segment>> active;
  std::int64_t connCap = std::int64_t{1} << 30;
  std::string fatal;
  std::unique_ptr<http::Response> first;

  std::atomic<std::int64_t> peers{0};
  std::atomic<std::int64_t> tick{0};
  std::atomic<bool> stopd{false};

 private:
  void supervise();
  void launch(std::shared_ptr<manager::Segment> seg);  // caller holds the item's lock
  void work(std::shared_ptr<manager::Segment> seg);
  Result<void> transferOnce(manager::Segment& seg, std::unique_ptr<http::Response> answer, bool resumable,
                            std::int64_t end, std::int64_t start, const std::string& partPath, int& failures,
                            std::vector<char>& buf);

  // Wakes the supervision loop before its pause ends, when a worker stops and frees its slot.
  void wakeSupervisor();

  Timing timing_;
  std::vector<std::jthread> workers_;  // started by the supervision loop, joined before the report
  std::mutex wakeMu_;
  std::stop_source wake_;  // replaced at every pass of the loop
};

// Stores the cookies of a "name=value; name2=value2" text in the jar for the site's host.
void seedCookies(http::CookieJar& jar, std::string_view siteAddress, std::string_view cookieText);

}  // namespace qx::transfer

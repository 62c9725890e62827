/*
 * Runs one download without the resident process. It builds a private manager whose list lives in
 * DIR/.quillax, adds a single item and runs that item's downloader on its own task. The calling
 * task prints a progress line every 200 ms until the downloader task sets finished under doneMu
 * and notifies doneCv. It then writes one '|'-separated result line to a file in DIR and to
 * standard output, and returns 0 only when the item ended in the completed state.
 */
#include "app/headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/cmdline.hpp"
#include "base/product.hpp"
#include "manager/human_size.hpp"
#include "manager/manager.hpp"
#include "transfer/downloader.hpp"

namespace qx::app {

namespace {

namespace fs = std::filesystem;
using manager::humanSize;

// An unset variable gives an empty string, so both key fields are always assigned.
const char* envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int cli(std::span<const std::string> args) {
  const std::string& link = args[0];
  const std::string& folder = args[1];
  // args holds URL, DIR and an optional count; main passes at least two elements. The count
  // defaults to 8, and a count that does not parse becomes 0.
  int connections = args.size() >= 3 ? parseDecimal(args[2]) : 8;

  // A manager of its own that reads no file; its list is saved in DIR/.quillax.
  manager::Manager m((fs::path(folder) / ".quillax").string());
  m.cfg.Folder = folder;
  m.cfg.CategoryFolders = false;
  m.cfg.OneFichierKey = envOr("QUILLAX_1FICHIER_KEY");
  m.cfg.SendNowKey = envOr("QUILLAX_SENDNOW_KEY");

  auto item = std::make_shared<manager::Item>();
  item->ID = "cli";
  item->URL = link;
  item->Folder = folder;
  item->Connections = connections;
  item->Size = -1;
  item->State = manager::State::downloading;
  item->Added = systemClock().wallNow();

  m.items.push_back(item);
  auto downloader = std::make_shared<transfer::Downloader>(item, m);
  item->worker = downloader;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool finished = false;
  // The lambda captures locals by reference, and the join below runs before they go out of scope.
  // finished is set under doneMu, so the predicate wait cannot miss the notification.
  std::jthread task([&] {
    downloader->run();
    std::lock_guard lock(doneMu);
    finished = true;
    doneCv.notify_all();
  });

  // The largest segment count seen at any progress tick or at the end, so the result reports the
  // peak rather than only the final count.
  std::size_t mostSegments = 0;
  for (;;) {
    {
      // The progress line every 200 ms, and the result as soon as the run ends.
      std::unique_lock lock(doneMu);
      // The predicate makes the wait return true as soon as finished is set, so the loop ends
      // promptly. Otherwise it times out after 200 ms and draws a progress line.
      if (doneCv.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished; })) break;
    }
    // The item's fields are read under its own mutex while the downloader task may be changing
    // them.
    std::lock_guard lock(item->mu);
    mostSegments = std::max(mostSegments, item->Segments.size());
    // The '\r' returns to the start of the line, so each progress line overwrites the last. The
    // trailing spaces clear what is left of a longer earlier line.
    fmt::print("\r{} / {}  {}/s  {} conn.   ", humanSize(item->downloaded()), humanSize(item->Size),
               humanSize(static_cast<std::int64_t>(item->speed)), downloader->activeCount());
    std::fflush(stdout);
  }
  task.join();

  std::lock_guard lock(item->mu);
  mostSegments = std::max(mostSegments, item->Segments.size());
  fmt::print("\n");
  // The fields are state text, full path, size, peak segment count and error text, joined by '|'.
  // The error field is empty when there is none.
  std::string line = fmt::format("{}|{}|{}|{}|{}", manager::stateText(item->State), item->fullPath().string(),
                                 item->Size, mostSegments, item->Error);
  fs::path resultFile = fs::path(folder) / kResultFileName;
  // The file is truncated on each run. When it cannot be opened it is skipped, and the line still
  // goes to standard output.
  int fd = ::open(resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string content = line + "\n";
    [[maybe_unused]] auto w = ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  fmt::print("{}\n", line);
  return item->State == manager::State::completed ? 0 : 1;
}

}  // namespace qx::app

// When downloads run: the periodic loop, the scheduling pass, the end-of-run report, stopping.

#include <fmt/core.h>

#include "hosts/onefichier.hpp"
#include "manager/human_size.hpp"
#include "manager/manager.hpp"
#include "shell/i18n.hpp"

namespace qx::manager {

using namespace std::chrono_literals;

// runs_ is moved out first, then each worker is told to stop. runs.clear() then joins the threads,
// so each run ends, onDone included, before the members go away. Joining outside runsMu_ matters
// because a thread finishing through onDone → schedule may need runsMu_.
Manager::~Manager() {
  // Every run started here reports through onDone before the manager goes away.
  std::vector<Run> runs;
  {
    std::lock_guard lock(runsMu_);
    runs = std::move(runs_);
  }
  {
    std::lock_guard lock(mu);
    for (auto& it : items) {
      std::lock_guard itemLock(it->mu);
      if (it->worker) it->worker->stop();
    }
  }
  runs.clear();
}

void Manager::loop() {
  auto stop = quit.token();
  // One schedule every 500 ms, and one save every 8th tick (about 4 s). The loop ends when
  // sleepFor returns false once quit is signalled.
  for (int tick = 1; sleepFor(clock_, 500ms, stop); ++tick) {
    schedule();
    if (tick % 8 == 0) save();
  }
}

void Manager::schedule() {
  std::vector<std::shared_ptr<transfer::Downloader>> started;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    WallTime now = clock_.wallNow();
    bool keyed = !cfg.OneFichierKey.empty();
    // freeGate is rebuilt on every pass as the latest RetryAt among oneFichier items. With a key
    // set, those waits are cleared instead.
    freeGate.reset();
    for (auto& it : items) {
      std::lock_guard itemLock(it->mu);
      if (!it->RetryAt || !urlFactsLocked(*it).oneFichier) continue;
      if (keyed)
        it->RetryAt.reset();
      else if (!freeGate || *it->RetryAt > *freeGate)
        freeGate = it->RetryAt;
    }
    // busy means a keyless oneFichier download is already running, which keeps such downloads to
    // one at a time.
    int running = 0;
    bool busy = false;
    for (auto& it : items) {
      std::lock_guard itemLock(it->mu);
      if (it->State != State::downloading) continue;
      ++running;
      if (!keyed && urlFactsLocked(*it).oneFichier) busy = true;
    }
    // Starts queued items in list order until MaxParallel is reached. For example, with a limit of
    // 3 and 1 running, at most two start. Items with a worker or a future RetryAt are skipped.
    for (auto& it : items) {
      if (running >= cfg.MaxParallel) break;
      std::lock_guard itemLock(it->mu);
      if (it->State != State::queued || it->worker || (it->RetryAt && *it->RetryAt > now)) continue;
      if (!keyed && urlFactsLocked(*it).oneFichier) {
        if (busy || (freeGate && *freeGate > now)) continue;
        busy = true;
      }
      it->RetryAt.reset();
      it->State = State::downloading;
      it->Error.clear();
      it->note.clear();
      it->worker = std::make_shared<transfer::Downloader>(it, *this, downloadTiming);
      started.push_back(it->worker);
      ++running;
    }
  }
  // Threads are created after mu is released.
  if (started.empty()) return;
  std::lock_guard lock(runsMu_);
  // Forget the tasks that have ended (joining them costs nothing now).
  std::erase_if(runs_, [](const Run& r) { return r.done->load(); });
  for (auto& d : started) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(Run{std::jthread([this, d, done] {
                          // runHook, when set, runs in place of d->run().
                          if (runHook)
                            runHook(d);
                          else
                            d->run();
                          *done = true;
                        }),
                        done});
  }
}

void Manager::addEventLocked(std::string kind, std::string title, std::string text) {
  events.push_back(Event{++eventSeq, std::move(kind), std::move(title), std::move(text)});
  // Keeps only the kEventsKept newest events. Ids keep increasing from eventSeq.
  if (events.size() > kEventsKept) events.erase(events.begin(), events.end() - kEventsKept);
}

void Manager::onDone(transfer::Downloader& d) {
  std::string name, error;
  State state;
  std::int64_t size;
  {
    std::lock_guard lock(d.it->mu);
    // The worker is cleared only if it is still this downloader, since a newer one may have
    // replaced it.
    if (d.it->worker.get() == &d) d.it->worker.reset();
    name = displayName(*d.it);
    state = d.it->State;
    size = d.it->Size;
    error = d.it->Error;
  }
  {
    std::lock_guard lock(mu);
    if (state == State::error)
      addEventLocked("error", shell::T("ev.fail"), name + " — " + error);
    else if (state == State::completed)
      addEventLocked("done", shell::T("ev.done"), fmt::format("{} ({})", name, humanSize(size)));
  }
  // Saves, then schedules so that the freed slot is filled.
  save();
  schedule();
}

void Manager::stopAndWait(const std::shared_ptr<Item>& it) {
  std::shared_ptr<transfer::Downloader> worker;
  {
    std::lock_guard lock(it->mu);
    worker = it->worker;
  }
  if (!worker) return;
  worker->stop();
  // Polls every 50 ms, 80 times (about 4 s), and returns early once onDone clears the worker.
  // After the last poll it returns even if the worker remains.
  for (int i = 0; i < 80; ++i) {
    {
      std::lock_guard lock(it->mu);
      if (!it->worker) return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void Manager::shutdown() {
  std::vector<std::shared_ptr<Item>> copy;
  {
    std::lock_guard lock(mu);
    // closing stops schedule from starting anything. Items that were downloading become queued, so
    // they start again on the next run.
    closing = true;
    copy = items;
    for (auto& it : copy) {
      std::lock_guard itemLock(it->mu);
      if (it->State == State::downloading) it->State = State::queued;
      if (it->worker) it->worker->stop();
    }
  }
  for (auto& it : copy) stopAndWait(it);
  save();
}

}  // namespace qx::manager

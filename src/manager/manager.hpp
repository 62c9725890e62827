#pragma once
// The one download manager of the process: the list, the settings, the waiting links, the
// notifications and the browser sessions; their files; the scheduler; the user's actions; the views
// served to the interface.
//
// Lock order: `mu` may be held while an item's lock is taken, never the reverse; `saveMu` is never
// held together with `mu`. No lock is held while sleeping or doing file or network I/O, except the
// save lock around the write of the list file.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/signal.hpp"
#include "manager/model.hpp"
#include "transfer/downloader.hpp"

namespace qx::manager {

inline constexpr std::string_view kListFileName = "telechargements.json";
inline constexpr std::string_view kSessionsFileName = "sessions.dat";
inline constexpr std::size_t kEventsKept = 50;

// What the interface sees of an item.
struct ItemView {
  std::string ID;
  std::string URL;
  std::string Name;
  std::string Folder;
  std::string Category;
  std::int64_t Size = -1;
  std::int64_t Downloaded = 0;
  double Speed = 0;
  manager::State State = manager::State::queued;
  std::string Error;
  std::string Note;
  bool Resumable = false;
  int Connections = 0;
  int Active = 0;
  WallTime Added{};
  std::optional<WallTime> Finished;
  std::optional<WallTime> WaitUntil;
  std::vector<Segment> Segments;
  std::string Host;
};
Json itemViewJSON(const ItemView& v);
// The same, written straight into `out` (the state document of a long list).
void appendItemViewJSON(std::string& out, const ItemView& v);
// The link's host, and whether it is a torrent or a 1fichier link, for an item whose lock is held.
const Item::UrlFacts& urlFactsLocked(const Item& it);

// The name shown for an item: its file name, else the magnet link's name, else the last element of
// its address, else the address. The caller holds the item's lock.
std::string displayName(const Item& it);

// A browser session as the resolvers use it.
struct SessionInfo {
  std::string cookies;
  std::string userAgent;
  WallTime updated{};
  bool usable = false;  // a session exists and holds cookies
};

// Writes a file atomically: temporary file, flush, optional backup of the old one, rename, flush
// of the folder. A failure leaves no temporary file and the real file and its backup untouched.
Result<void> writeFile(const std::filesystem::path& path, std::string_view bytes, bool keepBackup);

// The stored form of a secret ("dpapi:…"), empty when it cannot be protected.
std::string protect(std::string_view text);
// The secret back from its stored form; empty when it cannot be read.
std::string unprotect(std::string_view stored);

class Manager final : public transfer::RunHost {
 public:
  // An empty manager with default settings for the data directory; nothing is read.
  explicit Manager(std::string dataDir, Clock& clock = systemClock());
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the manager from the files of the data directory.
  static std::unique_ptr<Manager> newManager(const std::string& dataDir, Clock& clock = systemClock());

  // ---- persistence
  void loadItems();
  // Writes the list file when its content changed since the last write.
  void save();
  void saveSettings();
  manager::Settings settings() const override;
  int maxRetries() const;
  SessionInfo session(const std::string& key) const;
  void setSession(const std::string& key, std::string cookies, std::string userAgent, WallTime updated);

  // ---- scheduling
  // Ticks every 500 ms until the quit signal: schedules, and saves every 8th tick.
  void loop();
  void schedule();
  void onDone(transfer::Downloader& d) override;
  // Stops the item's download and waits (about 4 s at most) for its report.
  void stopAndWait(const std::shared_ptr<Item>& it);
  // Stops every download, puts running items back in the queue and saves.
  void shutdown();
  // The one-time notice for the interface, cleared on reading.
  std::string takeNotice();

  // ---- adding and actions
  int add(const AddRequest& req);
  bool queuePending(Pending p);
  int cancelPending();
  int startPending(const std::string& folder, int connections);
  void action(const std::string& name, const std::vector<std::string>& ids);

  // ---- views
  std::vector<ItemView> view(bool withSegments) const;

  // ---- the fields, guarded by `mu` unless said otherwise
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Item>> items;
  manager::Settings cfg;
  std::vector<std::shared_ptr<Pending>> pending;
  std::optional<WallTime> freeGate;
  std::string dataDir;
  WallTime lastPoll{};
  std::vector<Event> events;  // the last 50, oldest first
  std::int64_t eventSeq = 0;  // the event counter
  Signal quit;
  bool closing = false;
  std::map<std::string, Session> sessions;  // "1fichier", "sendnow"

  std::mutex saveMu;                        // serialises writes of the list file
  std::array<std::uint8_t, 32> savedSum{};  // under saveMu
  bool listFrozen = false;                  // under saveMu: the list file could not be read and is kept
  std::string notice;                       // "list.restored", "list.lost", "list.unreadable" or empty

  // How downloads are timed and how the desktop opens files; tests replace them.
  transfer::Timing downloadTiming;
  // Runs a started download on its task; tests replace it to watch the scheduler alone.
  std::function<void(std::shared_ptr<transfer::Downloader>)> runHook;
  std::function<void(const std::filesystem::path&)> openPathFn;
  std::function<void(const std::filesystem::path&)> revealPathFn;

 private:
  void addEventLocked(std::string kind, std::string title, std::string text);
  std::shared_ptr<Item> newItemLocked(const std::string& url, const std::string& fileName, const std::string& folder,
                                      int connections, bool start, const std::string& referer,
                                      const std::string& cookies, const std::string& userAgent);
  std::filesystem::path file(std::string_view name) const { return std::filesystem::path(dataDir) / name; }

  Clock& clock_;
  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Run> runs_;  // one per started download; each reports through onDone
  std::mutex runsMu_;
};

// Removes the item's partial data, and its final file when asked. The caller holds its lock.
void removeData(const Item& it, bool alsoFinal);

}  // namespace qx::manager

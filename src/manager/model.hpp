#pragma once
// The records the download manager keeps: downloads and their byte ranges, the user's settings,
// links waiting for confirmation, notifications and browser sessions, with their JSON forms.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace qx::transfer {
class Downloader;
}

namespace qx::manager {

enum class State { queued, downloading, paused, error, completed };

std::string_view stateText(State s);
// The state a stored text names; an unknown text reads as paused, so the item stays in the list
// and the user can resume it.
State stateFromText(std::string_view text);

// One byte range of an HTTP download.
struct Segment {
  static constexpr std::int64_t kOpenEnd = -1;  // read to the end of the stream
  static constexpr std::int64_t kEmpty = -2;    // empty range, already complete

  std::int64_t Start = 0;
  std::int64_t End = kOpenEnd;  // last byte, inclusive
  std::int64_t Done = 0;        // bytes written from Start
  // Of Done, the bytes whose write has completed (not stored). The list records only these for a
  // running download, after flushing the partial file, so it never claims bytes not on disk.
  std::int64_t Written = 0;

  std::int64_t Pos() const { return Start + Done; }
  bool Complete() const { return End == kEmpty || (End >= 0 && Pos() > End); }
  std::int64_t Remaining() const {
    if (End == kEmpty) return 0;
    if (End == kOpenEnd) return std::numeric_limits<std::int64_t>::max();
    return End - Pos() + 1;
  }
};

// One download. Every field that changes after creation is guarded by `mu`.
struct Item {
  std::string ID;
  std::string URL;
  std::string FileName;
  std::string Folder;
  std::string Category;
  std::string Referer;
  std::string Cookies;
  std::string UserAgent;
  std::string Error;
  std::int64_t Size = -1;
  bool Resumable = false;
  int Connections = 0;
  manager::State State = manager::State::queued;
  std::vector<std::shared_ptr<Segment>> Segments;
  WallTime Added{};
  std::optional<WallTime> Finished;
  std::optional<WallTime> RetryAt;

  mutable std::mutex mu;
  double speed = 0;  // bytes per second, smoothed; 0 when not running
  std::string note;  // short status text shown beside the item
  std::shared_ptr<transfer::Downloader> worker;

  // What the link says of itself, worked out once per link for the scheduler and the views.
  struct UrlFacts {
    std::string url;
    bool known = false;
    std::string host;
    bool torrent = false;
    bool oneFichier = false;
  };
  mutable UrlFacts facts;

  std::filesystem::path fullPath() const;
  std::filesystem::path partPath() const;
  // Bytes on disk for the item, never more than each range's length.
  std::int64_t downloaded() const;
};

// The stored form of an item (the list file's element), read under the item's lock. With
// `writtenOnly`, each range records only the bytes whose write has completed.
Json itemJSONLocked(const Item& it, bool writtenOnly = false);
Result<std::shared_ptr<Item>> itemFromJSON(const Json& j);

struct Settings {
  std::string Folder;
  int Connections = 8;
  int MaxParallel = 3;
  std::int64_t SpeedLimitKB = 0;
  int MaxRetries = 6;
  int Port = 9614;
  bool CategoryFolders = true;
  bool ConfirmBrowser = true;
  bool OpenBrowser = true;
  std::string Language;
  bool AppWindow = true;
  std::string OneFichierKey;  // in clear, memory only
  std::string SendNowKey;     // in clear, memory only
  std::string OneFichierKeyEnc;
  std::string SendNowKeyEnc;

  // Puts back the default of every field outside its valid range (no clamping).
  void normalize();
  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings defaultSettings();
// The settings file's object; the keys in clear are never part of it.
Json settingsJSON(const Settings& s);
// Sets every member of `j` that Settings has and whose value has the right type; the others keep
// the values `s` already holds.
void decodeSettingsOver(const Json& j, Settings& s);

// A link from the browser extension waiting for the user's confirmation.
struct Pending {
  std::string ID;
  std::string URL;
  std::string FileName;
  std::string Referer;
  std::string Cookies;
  std::string UserAgent;
};
Json pendingJSON(const Pending& p);

// A notification for the interface.
struct Event {
  std::int64_t Seq = 0;
  std::string Kind;  // "done" or "error"
  std::string Title;
  std::string Text;
  friend bool operator==(const Event&, const Event&) = default;
};
Json eventJSON(const Event& e);

// A file host's browser session shared by the extension.
struct Session {
  std::string Cookies;
  std::string UserAgent;
  WallTime Updated{};
  friend bool operator==(const Session&, const Session&) = default;
};
Json sessionJSON(const Session& s);
Result<Session> sessionFromJSON(const Json& j);

// The request to add downloads.
struct AddRequest {
  std::vector<std::string> URLs;
  std::string FileName;
  std::string Folder;
  int Connections = 0;
  bool Start = false;
  std::string Referer;
  std::string Cookies;
  std::string UserAgent;
  std::string PendingID;
};
// Members absent from `j` keep their zero values; a member of the wrong type is an error.
Result<AddRequest> addRequestFromJSON(const Json& j);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string newID();

}  // namespace qx::manager

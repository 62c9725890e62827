#include <fcntl.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "base/media_type.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "manager/naming.hpp"
#include "transfer/downloader.hpp"
#include "transfer/errors.hpp"

namespace qx::transfer {

namespace fs = std::filesystem;

namespace {

// The total size after the last "/" of a Content-Range value; -1 when absent or unreadable ("*").
std::int64_t totalOfRange(std::string_view value) {
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return -1;
  std::string_view t = value.substr(slash + 1);
  if (t.empty()) return -1;
  std::size_t i = (t.front() == '-' || t.front() == '+') ? 1 : 0;
  if (i == t.size()) return -1;
  std::int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    if (v > (std::numeric_limits<std::int64_t>::max() - (t[i] - '0')) / 10) return -1;
    v = v * 10 + (t[i] - '0');
  }
  return t.front() == '-' ? -1 : v;  // a negative total is no total
}

std::string serverName(const http::Response& resp) {
  if (auto cd = resp.headers().get("Content-Disposition")) {
    if (auto mt = parseMediaType(*cd)) {
      if (auto f = mt->params.find("filename"); f != mt->params.end() && !f->second.empty()) return f->second;
    }
  }
  auto u = parseURL(resp.finalURL());
  if (!u) return {};
  auto name = unescapePath(pathBase(u->path.empty() ? std::string_view() : std::string_view(u->path)));
  if (!name || *name == "/" || *name == ".") return {};
  return *name;
}

bool hasExtension(std::string_view name) {
  auto at = name.find_last_of("./\\");
  return at != std::string_view::npos && name[at] == '.';
}

}  // namespace

Result<void> Downloader::probe() {
  auto req = newRequest("GET", target());
  if (!req) return fail(req.error());
  if (!single) req->headers.push_back({"Range", "bytes=0-"});
  auto sent = send(*req);
  if (!sent) return fail(sent.error());
  std::unique_ptr<http::Response> resp = std::move(*sent);

  if (resp->status() >= 400) {
    resp->close();
    return fail(httpError(resp->status()));
  }

  std::int64_t size;
  bool ranges;
  if (resp->status() == 206) {
    auto cr = resp->headers().get("Content-Range");
    size = cr ? totalOfRange(*cr) : -1;
    ranges = size != -1;
  } else {
    size = resp->contentLength();
    ranges = false;
  }
  if (size <= 0) ranges = false;

  std::string name = serverName(*resp);
  std::string lowerName = asciiLower(name);
  auto contentType = resp->headers().get("Content-Type").value_or("");
  if (contentType.find("bittorrent") != std::string_view::npos || lowerName.ends_with(".torrent")) {
    resp->close();
    return fail(torrentSignal());
  }
  if (!name.empty() && !hasExtension(name) && contentType.starts_with("text/html")) name += ".html";

  const manager::Settings settings = m.settings();
  std::lock_guard lock(it->mu);
  if (!it->FileName.empty() && !it->Folder.empty()) {
    std::error_code ec;
    fs::remove(it->partPath(), ec);
  }
  if (it->FileName.empty()) it->FileName = manager::safeName(name.empty() ? manager::kDefaultName : name);
  if (it->Category.empty()) it->Category = manager::categoryOf(it->FileName);
  if (it->Folder.empty()) it->Folder = manager::folderFor(it->Category, settings).string();

  std::error_code ec;
  fs::create_directories(it->Folder, ec);
  if (ec) {
    resp->close();
    return fail(ErrorKind::io, it->Folder + ": " + ec.message(), ec.value());
  }
  // The name and its partial file are claimed together, so no other download can take them.
  auto claimed = manager::claimUnique(it->fullPath());
  if (!claimed) {
    resp->close();
    return fail(claimed.error());
  }
  it->FileName = claimed->filename().string();
  fs::path part = it->partPath();
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    resp->close();
    return fail(systemError(part.string(), err));
  }
  if (size > 0) {
    // Set the length at once, so writes never extend the file, and refuse a size the disk cannot
    // hold now rather than fail in the middle. The blocks are not reserved ahead (fallocate): on
    // ext4 the conversion of reserved blocks at every write cost more CPU than the download.
    int rc = 0;
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 &&
        static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<std::uint64_t>(size))
      rc = ENOSPC;
    else if (::ftruncate(fd, size) != 0)
      rc = errno;
    ::close(fd);
    if (rc != 0) {
      resp->close();
      return fail(systemError(part.string(), rc));
    }
  } else {
    ::close(fd);
  }

  it->Size = size;
  it->Resumable = ranges;
  auto seg = std::make_shared<manager::Segment>();
  seg->End = size > 0 ? size - 1 : size == 0 ? manager::Segment::kEmpty : manager::Segment::kOpenEnd;
  it->Segments = {seg};
  first = std::move(resp);
  return {};
}

}  // namespace qx::transfer

#pragma once
// The errors of a run that mean something to the manager beyond their text.

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace qx::transfer {

// A status of 400 or more: "HTTP 404 Not Found". The status is the error's code.
Error httpError(int status);
bool isHttpError(const Error& e);

// The host imposes a delay before the next download; the item is queued again. The delay in
// seconds is the error's code.
Error waitError(std::chrono::seconds wait);
bool isWaitError(const Error& e);
std::chrono::seconds waitOf(const Error& e);

// An anti-bot check blocks the host's page.
Error cloudflareError();

// The link serves a torrent file: the run continues on the BitTorrent road.
Error torrentSignal();
bool isTorrentSignal(const Error& e);

}  // namespace qx::transfer

// The downloaded category lists: kept under "lists" in the data directory,
// loaded at start, refreshed every hour and when the list sources change.
#pragma once

#include "base/stop.h"
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "policy/config.h"
#include "policy/engine.h"

namespace velmo {

struct Filter;

inline constexpr size_t kMinListBytes = 100;
inline constexpr size_t kMaxListBytes = size_t{64} << 20;

// A category is used only when it is 1 to 40 of a-z, 0-9 and "-"; nothing
// else is downloaded, loaded or used in a path.
bool validCategory(std::string_view category);
// The list file of a category; no checking.
std::string listFile(const std::string& category);

// Loads every source of `cfg` whose list file is on disk (at most 64 MiB of it).
void loadListsFromDisk(Engine& engine, const ServerConfig& cfg);

// Brings every configured list up to date; `force` downloads fresh ones too.
void refreshLists(Filter& f, StopToken stop, bool force);

// Fetches one list and puts it in place at `path` only when it is complete,
// of a sane size and holds at least one name.
Error downloadList(StopToken stop, net::HttpClient& client, const std::string& url, const std::string& path,
                   std::chrono::milliseconds timeout);

}  // namespace velmo

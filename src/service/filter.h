// The long-running filter: start-up from what is stored, the DNS listeners,
// the schedule of periodic tasks, and shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/api.h"
#include "apps/inventory.h"
#include "base/clock.h"
#include "base/error.h"
#include "dns/doh.h"
#include "dns/handler.h"
#include "dns/listen_addrs.h"
#include "policy/engine.h"
#include "service/health.h"

namespace asio {
class io_context;
}

namespace velmo {

using namespace std::chrono_literals;

// The service's intervals and waits. Tests shrink them; nothing else changes them.
struct ServiceTimings {
  std::chrono::milliseconds enforce = 60s;
  std::chrono::milliseconds appClose = 3s;
  std::chrono::milliseconds appScan = 1h;
  std::chrono::milliseconds timeCheck = 15s;
  std::chrono::milliseconds pendingCheck = 3s;
  std::chrono::milliseconds save = 60s;
  std::chrono::milliseconds listRefresh = 1h;
  std::chrono::milliseconds failedStartWait = 30s;
  std::chrono::milliseconds queryDeadline = 8s;
  std::chrono::milliseconds checkDeadline = 45s;
  std::chrono::milliseconds startErrorDeadline = 20s;
  std::chrono::milliseconds serviceRequestTimeout = 30s;
  std::chrono::milliseconds listRequestTimeout = 300s;
  std::chrono::seconds listFreshFor = 24h;
};

// The record of the running service.
struct Filter {
  Engine* engine = nullptr;
  dns::Handler* handler = nullptr;

  std::mutex mu;  // guards doh and upURL
  std::shared_ptr<dns::DoH> doh;
  std::string upURL;

  std::shared_ptr<const API> api;  // set at start when paired; never replaced
  std::atomic<bool> paired{false};

  std::mutex timeMu;  // guards lastTimeBlock
  std::string lastTimeBlock;

  Problems problems;
  AppInventory apps;  // installed and running apps, reported with the statistics
  std::vector<std::string> listen;
  Time started{};
  ServiceTimings timings;
  asio::io_context* io = nullptr;

  // Two list refreshes (the hourly task and the configuration loop) take turns.
  std::mutex refreshMu;

  // Makes the given DNS-over-HTTPS upstream current; a change of bootstrap
  // addresses alone does not rebuild it.
  void setUpstream(const std::string& url, const std::vector<std::string>& bootstrap);
  std::shared_ptr<dns::DoH> currentDoH();

  // Writes the health file of a failed start and reports it to the cloud
  // service, at most once every ten minutes.
  void reportStartError(std::stop_token stop, const std::vector<std::string>& listen, const std::string& problem);
};

// Runs the filter until `stop` is requested. No error after a clean stop;
// "can't start the DNS filter: %s" when it could not listen.
Error runFilter(std::stop_token stop, const std::vector<std::string>& listen, const ServiceTimings& timings = {});


// "[a b c]": a list as the log prints it.
std::string listText(const std::vector<std::string>& v);

}  // namespace velmo

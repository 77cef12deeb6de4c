// The client of the cloud service's HTTPS JSON protocol: pairing, disconnecting,
// pulling the configuration with statistics, and asking for verdicts on sites.
// Every call is one POST of a JSON object answered by one JSON document.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include "base/stop.h"
#include <string>
#include <vector>

#include "base/error.h"
#include "base/installed_app.h"
#include "base/json.h"
#include "net/http_client.h"
#include "policy/config.h"
#include "policy/verdicts.h"

namespace velmo {

// The service refused a request. The error's text is Message alone.
struct APIError {
  int64_t Status = 0;
  std::string Message;
};

// Returned (never wrapped here) when the service answers 401 to a request that
// carried a device token. Recognise it with `err.is(errUnpaired)`.
extern const Error errUnpaired;

inline constexpr const char* kUnreachableMessage = "Velmō couldn't be reached. Try again in a moment.";
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

struct PairResult {
  std::string DeviceToken;  // "deviceToken"
  std::string DeviceID;     // "deviceId"
  std::string Account;      // "account"
};

struct DisconnectResult {
  bool OK = false;     // "ok"
  std::string Reason;  // "reason"
  std::string Error;   // "error"
};

// Statistics sent with every configuration pull.
struct Stats {
  std::string Version;
  int64_t Queries = 0;
  int64_t Blocked = 0;
  std::optional<std::map<std::string, int64_t>> Lists;  // null when not given
  int64_t UsedMinutesToday = 0;
  std::vector<InstalledApp> InstalledApps;  // left out when empty
  std::vector<std::string> Problems;        // left out when empty
  std::string StartError;                   // left out when empty
};
Json toJSON(const Stats& s);
Error fromJSON(const JsonValue& v, SiteVerdict& sv);

// How long one call may take, and what ends it early.
struct Call {
  std::chrono::milliseconds timeout{30000};
  StopToken stop;
};

class API {
 public:
  // `base` ends in "functions/v1/"; `token` is empty before pairing.
  // The API key comes from the deployment settings (apiKey() of base/settings.h).
  API(std::string base, std::string token, std::shared_ptr<net::HttpClient> client);

  Result<PairResult> Pair(const Call& call, const std::string& code, const std::string& computerName) const;
  Result<DisconnectResult> Disconnect(const Call& call, const std::string& passcode) const;
  // The decoded configuration (not merged), and the error of the call.
  std::pair<ServerConfig, Error> Config(const Call& call, const Stats& stats) const;
  std::pair<std::vector<SiteVerdict>, Error> Check(const Call& call, const std::vector<std::string>& sites) const;

  // POSTs `body` to base + endpoint. When `decode` is given the answer body is
  // decoded with it whatever the status.
  using Decoder = std::function<Error(const JsonValue&)>;
  Error post(const Call& call, const std::string& endpoint, const Json& body, const Decoder& decode) const;

  const std::string& token() const { return token_; }

 private:
  std::string base_, token_, apiKey_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace velmo

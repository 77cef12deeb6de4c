#include "api/api.h"

#include "base/settings.h"

namespace velmo {

const Error errUnpaired = Error::New("this computer is no longer paired");

namespace {

Error apiError(int64_t status, std::string message) {
  std::string text = message;
  return Error::WithDetail(std::move(text), APIError{status, std::move(message)});
}

// Request bodies are tables: their keys go out in ascending byte order.
}  // namespace

Error fromJSON(const JsonValue& v, SiteVerdict& sv) {
  return ObjectReader(v).get("site", sv.Site).get("action", sv.Action).get("ttlSeconds", sv.TTLSeconds).error();
}

namespace {

Json sortedBody(std::map<std::string, Json> fields) {
  Json o = Json::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

}  // namespace

Json toJSON(const Stats& s) {
  Json o = Json::object();
  o["version"] = s.Version;
  o["queries"] = s.Queries;
  o["blocked"] = s.Blocked;
  o["lists"] = s.Lists ? toJSON(*s.Lists) : Json(nullptr);
  o["usedMinutesToday"] = s.UsedMinutesToday;
  if (!s.InstalledApps.empty()) o["installedApps"] = toJSON(s.InstalledApps);
  if (!s.Problems.empty()) o["problems"] = toJSON(s.Problems);
  if (!s.StartError.empty()) o["startError"] = s.StartError;
  return o;
}

API::API(std::string base, std::string token, std::shared_ptr<net::HttpClient> client)
    : base_(std::move(base)), token_(std::move(token)), apiKey_(apiKey()), client_(std::move(client)) {}

Error API::post(const Call& call, const std::string& endpoint, const Json& body, const Decoder& decode) const {
  net::Request req;
  req.method = "POST";
  req.url = base_ + endpoint;
  req.body = writeCompactJSON(body);
  req.maxBody = kMaxAnswerBytes;
  req.timeout = call.timeout;
  req.headers.push_back({"Content-Type", "application/json", false});
  // The key and the token are secrets: never sent on to another origin.
  req.headers.push_back({"apikey", apiKey_, true});
  if (!token_.empty()) req.headers.push_back({"x-velmo-device", token_, true});

  auto res = client_->requestBlocking(std::move(req), call.stop);
  if (!res) return res.error();
  const net::Response& r = *res;
  if (r.status == 401 && !token_.empty()) return errUnpaired;

  if (decode) {
    Error decodeErr;
    auto parsed = parseJSON(r.body);
    decodeErr = parsed ? decode(*parsed) : parsed.error();
    if (decodeErr && r.status < 300) return Error::Wrap("bad answer from Velmō: " + decodeErr.text(), decodeErr);
  }
  if (r.status < 300) return {};

  std::string message;
  if (auto parsed = parseJSON(r.body); parsed) {
    (void)ObjectReader(*parsed).get("error", message).error();
  }
  if (!message.empty()) return apiError(r.status, message);
  return apiError(r.status, kUnreachableMessage);
}

Result<PairResult> API::Pair(const Call& call, const std::string& code, const std::string& computerName) const {
  PairResult out;
  Error err = post(call, "device-pair",
                   sortedBody({{"code", code}, {"name", computerName}, {"platform", "Mac"}}),
                   [&](const JsonValue& v) {
                     return ObjectReader(v)
                         .get("deviceToken", out.DeviceToken)
                         .get("deviceId", out.DeviceID)
                         .get("account", out.Account)
                         .error();
                   });
  if (err) return err;
  if (out.DeviceToken.empty()) return Error::New("That code is not valid");
  return out;
}

Result<DisconnectResult> API::Disconnect(const Call& call, const std::string& passcode) const {
  DisconnectResult out;
  Error err = post(call, "device-pair",
                   sortedBody({{"action", "disconnect"}, {"passcode", passcode.empty() ? Json(nullptr) : Json(passcode)}}),
                   [&](const JsonValue& v) {
                     return ObjectReader(v).get("ok", out.OK).get("reason", out.Reason).get("error", out.Error).error();
                   });
  if (err.is(errUnpaired)) return DisconnectResult{true, "", ""};
  if (!err || !out.Error.empty()) return out;
  return err;
}

std::pair<ServerConfig, Error> API::Config(const Call& call, const Stats& stats) const {
  ServerConfig cfg;
  Error err = post(call, "filter-domain", sortedBody({{"action", "config"}, {"stats", toJSON(stats)}}),
                   [&](const JsonValue& v) {
                     cfg = ServerConfig{};
                     return fromJSON(v, cfg);
                   });
  return {std::move(cfg), err};
}

std::pair<std::vector<SiteVerdict>, Error> API::Check(const Call& call, const std::vector<std::string>& sites) const {
  std::vector<SiteVerdict> verdicts;
  Error err = post(call, "filter-domain", sortedBody({{"action", "check"}, {"sites", toJSON(sites)}}),
                   [&](const JsonValue& v) {
                     Error e = ObjectReader(v).get("verdicts", verdicts).error();
                     if (e) verdicts.clear();
                     return e;
                   });
  return {std::move(verdicts), err};
}

}  // namespace velmo

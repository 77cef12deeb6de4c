/*
 * One POST handler plays the whole service: it records the request, then picks a reply by endpoint
 * and "action". A test changes the replies through the setters and reads the record back through
 * requests(), while the handler runs on the server's threads, so mu_ guards what they share. The
 * public fields such as code and token are written without that lock and should be set before
 * requests arrive.
 */
#include "fake_cloud.h"

#include <thread>

namespace velmo::testing {

namespace {

// The text at `key`, or "" when the body has none there.
std::string textAt(const JsonValue& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeCloud::FakeCloud()
    : server_([this](httplib::Server& s) {
        s.Post(R"(/functions/v1/([a-z-]+))", [this](const httplib::Request& req, httplib::Response& res) {
          Request r;
          r.endpoint = req.matches[1];
          r.device = req.get_header_value("x-velmo-device");
          auto parsed = parseJSON(req.body);
          r.body = parsed ? *parsed : JsonValue();
          // An unreadable or non-object body is recorded as {}, which also gives textAt() an
          // object to search.
          if (!r.body.is_object()) r.body = JsonValue::object();
          std::string action = textAt(r.body, "action");
          std::unique_lock g(mu_);
          // Recorded before any reply is chosen, so refused, delayed and unknown calls show up in
          // requests() too.
          seen_.push_back(r);
          auto reply = [&](int status, const Json& body) {
            res.status = status;
            res.set_content(writeCompactJSON(body), "application/json");
          };
          if (r.endpoint == "device-pair" && action.empty()) {
            if (pairOverride_) {
              int status = pairStatus_;
              std::string body = pairBody_;
              auto delay = pairDelay_;
              // The override is copied and the lock released before the sleep; otherwise a
              // held-back answer would block other requests and the test's own calls.
              g.unlock();
              std::this_thread::sleep_for(delay);
              res.status = status;
              res.set_content(body, "application/json");
              return;
            }
            if (textAt(r.body, "code") != code) return reply(400, Json{{"error", "That code is not valid"}});
            return reply(200, Json{{"deviceToken", token}, {"deviceId", deviceId}, {"account", account}});
          }
          if (r.endpoint == "device-pair" && action == "disconnect") {
            if (disconnectOverride_) {
              res.status = disconnectStatus_;
              res.set_content(disconnectBody_, "application/json");
              return;
            }
            // The device token is checked before the passcode, so an unknown device gets 401 even
            // with the right passcode.
            if (r.device != token) return reply(401, Json{{"error", "unknown device"}});
            if (textAt(r.body, "passcode") != passcode) {
              return reply(403, Json{{"ok", false}, {"reason", "wrong_passcode"}, {"error", "That passcode isn't right."}});
            }
            return reply(200, Json{{"ok", true}});
          }
          if (r.endpoint == "filter-domain" && action == "config") return reply(200, config_);
          if (r.endpoint == "filter-domain" && action == "check") return reply(200, Json{{"verdicts", Json::array()}});
          reply(404, Json{{"error", "no such call"}});
        });
      }) {}

// Stays in force for later pairing requests, as no method takes it back.
void FakeCloud::pairAnswer(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard g(mu_);
  pairOverride_ = true;
  pairStatus_ = status;
  pairBody_ = std::move(body);
  pairDelay_ = delay;
}

void FakeCloud::disconnectAnswer(int status, std::string body) {
  std::lock_guard g(mu_);
  disconnectOverride_ = true;
  disconnectStatus_ = status;
  disconnectBody_ = std::move(body);
}

void FakeCloud::config(Json cfg) {
  std::lock_guard g(mu_);
  config_ = std::move(cfg);
}

std::vector<FakeCloud::Request> FakeCloud::requests() const {
  std::lock_guard g(mu_);
  return seen_;
}

// Takes no lock itself: requests() does, and mu_ cannot be locked twice by one thread. A request
// without a text "action" counts as "".
std::vector<FakeCloud::Request> FakeCloud::requests(const std::string& action) const {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (textAt(r.body, "action") == action) out.push_back(r);
  }
  return out;
}

}  // namespace velmo::testing

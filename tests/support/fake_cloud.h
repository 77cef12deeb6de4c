// A cloud service on loopback for the installer's tests: pairs a computer with
// one code, disconnects it with one passcode, and answers configuration pulls
// and site checks. Every request is recorded.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "https_server.h"

namespace velmo::testing {

class FakeCloud {
 public:
  struct Request {
    std::string endpoint;  // "device-pair", "filter-domain"
    std::string device;    // the x-velmo-device header ("" when absent)
    JsonValue body;
  };

  FakeCloud();

  // "https://127.0.0.1:<port>/functions/v1/".
  std::string baseURL() const { return server_.url("/functions/v1/"); }

  // What pairing with the right code gives.
  std::string code = "AB12C-3DE45";
  std::string token = "device-token-1";
  std::string deviceId = "device-1";
  std::string account = "parent@example.com";
  std::string passcode = "2468";

  // Replaces the answer to a pairing request (any code) with this status and
  // body; `delay` holds it back first.
  void pairAnswer(int status, std::string body, std::chrono::milliseconds delay = {});
  // Replaces the answer to a disconnect request.
  void disconnectAnswer(int status, std::string body);
  // The configuration answered to pulls ({} by default).
  void config(Json cfg);

  std::vector<Request> requests() const;
  // The requests with this "action" ("" for pairing, "disconnect", "config", "check").
  std::vector<Request> requests(const std::string& action) const;

 private:
  mutable std::mutex mu_;
  std::vector<Request> seen_;
  bool pairOverride_ = false;
  int pairStatus_ = 200;
  std::string pairBody_;
  std::chrono::milliseconds pairDelay_{};
  bool disconnectOverride_ = false;
  int disconnectStatus_ = 200;
  std::string disconnectBody_;
  Json config_ = Json::object();
  HttpsServer server_;
};

}  // namespace velmo::testing

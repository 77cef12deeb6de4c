#include "service/health.h"

#include <algorithm>

#include "base/file.h"
#include "base/settings.h"
#include "dns/listen.h"

namespace velmo {

Json toJSON(const Health& h) {
  Json o = Json::object();
  o["at"] = toJSON(h.At);
  o["version"] = h.Version;
  if (!h.Listen.empty()) o["listen"] = toJSON(h.Listen);
  o["protecting"] = h.Protecting;
  if (!h.SystemDNS.empty()) o["systemDNS"] = toJSON(h.SystemDNS);
  if (!h.Lists.empty()) o["lists"] = toJSON(h.Lists);
  if (!h.Problems.empty()) o["problems"] = toJSON(h.Problems);
  if (!h.StartError.empty()) o["startError"] = h.StartError;
  if (h.CheckedIn) o["checkedIn"] = toJSON(*h.CheckedIn);
  if (!h.Forwarding.empty()) o["forwarding"] = h.Forwarding;
  if (h.ForwardingSince) o["forwardingSince"] = toJSON(*h.ForwardingSince);
  if (!h.ControlSocket.empty()) o["controlSocket"] = h.ControlSocket;
  if (!h.ProtectionEvents.empty()) o["protectionEvents"] = toJSON(h.ProtectionEvents);
  return o;
}

Error fromJSON(const JsonValue& v, Health& h) {
  Time checkedIn{}, forwardingSince{};
  bool hasCheckedIn = v.is_object() && v.contains("checkedIn") && !v["checkedIn"].is_null();
  bool hasSince = v.is_object() && v.contains("forwardingSince") && !v["forwardingSince"].is_null();
  Error e = ObjectReader(v)
                .get("at", h.At)
                .get("version", h.Version)
                .get("listen", h.Listen)
                .get("protecting", h.Protecting)
                .get("systemDNS", h.SystemDNS)
                .get("lists", h.Lists)
                .get("problems", h.Problems)
                .get("startError", h.StartError)
                .get("checkedIn", checkedIn)
                .get("forwarding", h.Forwarding)
                .get("controlSocket", h.ControlSocket)
                .get("forwardingSince", forwardingSince)
                .get("protectionEvents", h.ProtectionEvents)
                .error();
  if (!e && hasCheckedIn) h.CheckedIn = checkedIn;
  if (!e && hasSince) h.ForwardingSince = forwardingSince;
  return e;
}

std::string healthPath() { return dataFile("health.json"); }

void writeHealth(const Health& h) {
  std::string text = writeJSON(toJSON(h));
  if (makeDirs(dataDir(), 0755)) return;
  (void)writeFileAtomic(healthPath(), text, 0644, /*exactMode=*/true);
}

std::pair<Health, bool> readHealth() {
  Health h;
  auto text = readFile(healthPath(), size_t(1) << 20);
  if (!text) return {Health{}, false};
  auto v = parseJSON(*text);
  if (!v || !v->is_object() || fromJSON(*v, h)) return {Health{}, false};
  return {h, true};
}

void statusFromHealth(Json& status, HealthProbe probe) {
  if (!probe) probe = dns::answeringOn;
  auto [h, readable] = readHealth();
  if (!readable) {
    status["running"] = false;
    return;
  }
  bool answering = false;
  for (const auto& addr : h.Listen) {
    if (probe(addr)) {
      answering = true;
      break;
    }
  }
  // Under 180 seconds old, compared without subtracting from "at": a time
  // far in the past would overflow the difference.
  bool running = answering && h.At > systemNow() - kHealthCurrentFor;
  status["running"] = running;
  status["protecting"] = running && h.Protecting;
  if (!h.Problems.empty()) status["problems"] = toJSON(h.Problems);
  if (!h.StartError.empty() && !running) status["startError"] = h.StartError;
  if (h.CheckedIn) status["checkedIn"] = toJSON(*h.CheckedIn);
  if (!h.SystemDNS.empty()) {
    std::string joined;
    for (const auto& s : h.SystemDNS) joined += (joined.empty() ? "" : ", ") + s;
    status["systemDNS"] = joined;
  }
  if (!h.ProtectionEvents.empty()) status["protectionEvents"] = toJSON(h.ProtectionEvents);
  if (running && !h.Forwarding.empty()) {
    status["forwarding"] = h.Forwarding;
    if (h.ForwardingSince) status["forwardingSince"] = toJSON(*h.ForwardingSince);
  }
}

void Problems::set(const std::string& id, const std::string& message) {
  std::lock_guard g(mu_);
  if (message.empty()) {
    byID_.erase(id);
    return;
  }
  std::string m = message;
  if (m.size() > kMaxMessage) {
    size_t cut = kMaxMessage;
    // Move back to the start of a UTF-8 character so no half character is kept.
    while (cut > 0 && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) --cut;
    m.resize(cut);
  }
  byID_[id] = std::move(m);
}

std::vector<std::string> Problems::list() const {
  std::vector<std::string> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, m] : byID_) out.push_back(m);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmo

// The product's whole life on the simulated Mac, played step by step for a
// newcomer: install with a pairing code, a few queries to the installed
// filter, why a name is blocked, a DNS change by hand put back and reported
// on the protection timeline, status, uninstall with the parent's passcode. Every server it talks
// to is on loopback; scripts/demo-life.sh runs it in a network namespace of
// its own, where the filter can own port 53.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/settings.h"
#include "dns/listen.h"
#include "support/test_support.h"
#include "support/fake_cloud.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/service_env.h"

using namespace std::chrono_literals;
using namespace velmo;
using namespace velmo::testing;

namespace {

std::map<std::string, std::string> gEnv;

void say(const std::string& text) { std::printf("\n# %s\n", text.c_str()); }

// Runs velmo-guard with `args`, echoing the command and its JSON line.
std::string velmoGuard(const std::vector<std::string>& args) {
  std::string shown = "$ velmo-guard";
  for (const auto& a : args) shown += " " + a;
  std::printf("%s\n", shown.c_str());
  std::vector<std::string> argv = {binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, gEnv);
  int code = p.wait(120s);
  std::printf("%s(exit code %d)\n", p.output().c_str(), code);
  std::fflush(stdout);
  return p.output();
}

// The health file's "protection" problem ("Since …"), or "".
std::string protectionProblem() {
  auto text = readFile(dataFile("health.json"));
  if (!text) return "";
  auto h = parseJSON(*text);
  if (!h || !h->is_object() || !h->contains("problems")) return "";
  for (const auto& p : (*h)["problems"]) {
    if (p.is_string() && p.get<std::string>().rfind("Since ", 0) == 0) return p.get<std::string>();
  }
  return "";
}


void ask(const std::string& name) {
  ScopedEnv noRoot("VELMO_GUARD_SYSTEM_ROOT", "");  // dig is this machine's own
  DigAnswer a = dig(53, name, "A");
  std::printf("$ dig @127.0.0.1 %s A\n%s %s\n", name.c_str(), a.status.c_str(),
              a.answers.empty() ? "(no answer)" : a.answers[0].c_str());
}

}  // namespace

int main() {
  FakeMac mac;
  FakeCloud cloud;
  FakeDoH doh;
  cloud.account = "demo-family@example.com";
  doh.set("allowed.example", {"192.0.2.7"});
  doh.set("www.wikipedia.org", {"192.0.2.8"});
  Json cfg = loopbackConfig(doh.url());
  cfg["block"] = Json::array({"blocked.example"});
  cloud.config(cfg);
  std::filesystem::create_directories(dataDir());
  writeAll(dataFile("config.json"), writeJSON(cfg));

  gEnv = mac.env();
  gEnv["VELMO_GUARD_API_URL"] = cloud.baseURL();
  gEnv["VELMO_GUARD_CA_FILE"] = TestCA::shared().pemFile();
  gEnv["VELMO_GUARD_FALLBACK_URL"] = doh.url();
  gEnv["VELMO_GUARD_FALLBACK_BOOTSTRAP"] = "127.0.0.1";
  // Enforcement every 5 seconds instead of every minute, so the demo need not wait.
  gEnv["VELMO_GUARD_TEST_ENFORCE_MS"] = "5000";

  std::printf("Simulated Mac at %s\nCloud service at %s, DoH upstream at %s\n", mac.root().c_str(),
              cloud.baseURL().c_str(), doh.url().c_str());

  say("Install with the pairing code the parent got from Tamrel (launchd starts the service)");
  velmoGuard({"install", "--code", "ab12c-3de45"});

  say("The Mac's DNS now goes through the filter on 127.0.0.1:53");
  for (int i = 0; i < 100 && mac.dnsOf("Wi-Fi") != std::vector<std::string>{"127.0.0.1", "::1"}; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  std::string servers;
  for (const auto& s : mac.dnsOf("Wi-Fi")) servers += " " + s;
  std::printf("Wi-Fi DNS servers:%s\n", servers.c_str());
  ask("allowed.example");
  ask("www.wikipedia.org");
  ask("blocked.example");

  say("Why is blocked.example blocked? The running filter explains");
  velmoGuard({"explain", "blocked.example"});

  say("A child sets the Wi-Fi's DNS to 8.8.8.8 by hand; the next enforcement pass puts it back");
  mac.setDNS("Wi-Fi", {"8.8.8.8"});
  std::printf("Wi-Fi DNS servers: 8.8.8.8\n");
  const bool putBack =
      velmo::testing::eventually([&] { return mac.dnsOf("Wi-Fi") == std::vector<std::string>{"127.0.0.1", "::1"}; }, 60s);
  servers.clear();
  for (const auto& s : mac.dnsOf("Wi-Fi")) servers += " " + s;
  std::printf("Wi-Fi DNS servers:%s (%s)\n", servers.c_str(), putBack ? "put back" : "not yet put back");

  say("The parents are told: problem \"protection\", sent with the next configuration pull");
  velmo::testing::eventually([] { return !protectionProblem().empty(); }, 60s);
  std::printf("%s\n", protectionProblem().c_str());

  say("Uninstall with a wrong passcode: refused, nothing removed, and noted on the timeline");
  TempDir tmp;
  writeAll(tmp.file("passcode"), "1111\n");
  velmoGuard({"uninstall", "--passcode-file", tmp.file("passcode")});
  velmo::testing::eventually([] { return protectionProblem().find("wrong passcode") != std::string::npos; }, 60s);

  say("Status: the protection timeline, newest first");
  velmoGuard({"status"});

  say("Uninstall with the parent's passcode");
  writeAll(tmp.file("passcode"), cloud.passcode + "\n");
  velmoGuard({"uninstall", "--passcode-file", tmp.file("passcode")});
  std::printf("filter still answering: %s\n", dns::answeringOn("127.0.0.1:53") ? "yes" : "no");

  say("Status after uninstalling");
  velmoGuard({"status"});
  return 0;
}

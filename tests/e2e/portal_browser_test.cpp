// The cross-origin rules in a real browser, since browsers are what enforce them:
// headless Chromium loads a page from one loopback origin that calls the portal on
// another port; the same page under a foreign name (mapped to 127.0.0.1) is refused,
// and so is the portal itself reached under that name.
//
// The page also calls a control address on its own server that allows every origin,
// so a refusal of the portal call is known to be the portal's and not the browser's.
#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "portal_e2e_support.h"

namespace tavrin::test::portal {
namespace {

const std::vector<std::string> kChromiumFlags{
    "--headless",          "--no-sandbox",          "--disable-gpu",
    "--disable-quic",      "--no-first-run",        "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--virtual-time-budget=10000",
    "--host-resolver-rules=MAP evil.test 127.0.0.1", "--dump-dom"};

// A web server for the test page that answers whatever name it is reached under.
class PageServer {
 public:
  explicit PageServer(uint16_t portal_port) {
    http_.routes().Get("/page.html", [portal_port, this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page(portal_port), "text/html");
    });
    http_.routes().Get("/control", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("control", "text/plain");
    });
    http_.start();
  }
  uint16_t port() const { return static_cast<uint16_t>(http_.port()); }

 private:
  std::string page(uint16_t portal_port) const {
    return "<html><body><script>\n"
           "async function probe(url) {\n"
           "  try { const r = await fetch(url); return 'ok:' + (await r.text()); }\n"
           "  catch (e) { return 'refused'; }\n"
           "}\n"
           "(async () => {\n"
           "  const portal = await probe('http://127.0.0.1:" + std::to_string(portal_port) +
           "/api/v1/health');\n"
           "  const control = await probe('http://127.0.0.1:" + std::to_string(port()) +
           "/control');\n"
           "  document.body.textContent = 'portal=' + portal + ' control=' + control;\n"
           "})();\n"
           "</script></body></html>\n";
  }

  LoopbackHttpServer http_;
};

class PortalInBrowser : public ::testing::Test {
 protected:
  // The DOM after the page ran; empty when the browser gave none.
  std::string load(const std::string& url) {
    std::vector<std::string> argv{"chromium"};
    argv.insert(argv.end(), kChromiumFlags.begin(), kChromiumFlags.end());
    argv.push_back("--user-data-dir=" + (sandbox_.root() / "chromium-profile").string());
    argv.push_back(url);
    RunOptions options;
    options.env = sandbox_.env();
    options.timeout = std::chrono::seconds(90);
    last_ = run_process(argv, options);
    return last_.out;
  }

  Sandbox sandbox_;
  ProcessResult last_;
};

TEST_F(PortalInBrowser, LoopbackPageReadsTheApiAndForeignNamesAreRefused) {
  if (run_process({"sh", "-c", "command -v chromium"}).status != 0)
    GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  // An installed browser that cannot load a page is a fault here, not a reason to skip.
  ASSERT_NE(load("data:text/html,<p>probe-ok</p>").find("probe-ok"), std::string::npos)
      << "headless Chromium did not start (status " << last_.status
      << "): " << last_.err.substr(last_.err.size() > 600 ? last_.err.size() - 600 : 0);
  PortalProcess portal(sandbox_, sandbox_.make_dir("site"));
  PageServer pages(portal.port());
  const std::string page = ":" + std::to_string(pages.port()) + "/page.html";

  std::string local = load("http://127.0.0.1" + page);
  EXPECT_NE(local.find(R"(portal=ok:{"ok":true,"service":"tavrin-portal","version":"1.0.0"})"),
            std::string::npos)
      << local << last_.err;
  EXPECT_NE(local.find("control=ok:control"), std::string::npos) << local;
  EXPECT_NE(load("http://localhost" + page).find("portal=ok:"), std::string::npos);

  std::string foreign = load("http://evil.test" + page);
  EXPECT_NE(foreign.find("portal=refused control=ok:control"), std::string::npos)
      << foreign << last_.err;

  // The portal reached under the foreign name (DNS rebinding): refused outright.
  std::string rebound = load("http://evil.test:" + std::to_string(portal.port()) + "/api/v1/health");
  EXPECT_EQ(rebound.find("tavrin-portal"), std::string::npos) << rebound;
  EXPECT_NE(rebound.find("Forbidden"), std::string::npos) << rebound;
}

}  // namespace
}  // namespace tavrin::test::portal

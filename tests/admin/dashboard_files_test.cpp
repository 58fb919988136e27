// The dashboard's file serving: the assembled Server in both modes with the files
// the build stored (their gzip forms, tags, 304s and how long they may be kept, and
// what a first visit costs on the wire), and a real listener in front of a disk
// folder for the names that must never leave the file set (traversal, encoded
// forms, symbolic links) and for compression at the request.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin/dashboard_files.h"
#include "admin/http_server.h"
#include "app/server.h"
#include "base/logger.h"
#include "support/gzip_file.h"
#include "support/http_test_client.h"
#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using admin::DiskDashboardFiles;
using admin::EmbeddedDashboardFiles;
using admin::EmbeddedFile;
using testing::gunzipBytes;
using testing::HttpTestClient;
using testing::ScratchDir;
using testing::writeFile;

// The index gets this type when it stands in for a path that names no file, while /index.html,
// /app and /app/ answer plain "text/html". The tests tell a fallback from a file served by its own
// name through that difference.
const std::string kHtml = "text/html; charset=UTF-8";

// The stored file of the build whose path matches, or nullptr.
const EmbeddedFile* stored(const std::function<bool(std::string_view)>& pred) {
  for (const auto& f : admin::embeddedDashboardFiles())
    if (pred(f.path)) return &f;
  return nullptr;
}

// The size is passed explicitly, so zero bytes in a stored file are kept and the copy can be
// compared with a response body.
std::string bytes(const EmbeddedFile& f) { return std::string(reinterpret_cast<const char*>(f.data), f.size); }

// The agent assembled in `mode`, listening on a free loopback port.
class RunningServer {
 public:
  // Failures throw because gtest's fatal assertions cannot be used in a constructor. The thread
  // starts last: if an earlier step throws, the destructor does not run, and there must be no
  // joinable thread left, since destroying one ends the process.
  explicit RunningServer(std::string mode, std::string token = "") {
    Config c;
    c.Mode = std::move(mode);
    c.DBPath = dir_.file("merivo.db");
    c.EncryptionKey = std::string(32, 'k');
    c.LocalToken = std::move(token);
    auto s = Server::New(log_, c);
    if (!s) throw std::runtime_error(s.error().message);
    server_ = std::move(*s);
    // Port 0 lets the system pick a free port, so tests can run side by side. Listen has to come
    // before the serving thread, so that port() is known and a client can connect as soon as the
    // constructor returns.
    if (auto r = server_->Listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message);
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown makes Serve return, which is what lets the join end. Both must happen here, before
  // the members that the serving thread uses are destroyed.
  ~RunningServer() {
    (void)server_->Shutdown(10s);
    serve_.join();
  }
  unsigned short port() const { return server_->port(); }
  // Level and message must match exactly; a line that merely contains the text does not count.
  bool logged(std::string_view level, std::string_view text) {
    for (auto& e : log_.Snapshot())
      if (e.level == level && e.msg == text) return true;
    return false;
  }

 private:
  // Declaration order matters, as members are destroyed in reverse: the thread and the server go
  // first, then the logger, then the stream it writes to, and the folder holding the database
  // last.
  ScratchDir dir_;
  std::ostringstream console_;
  Logger log_{"", 0, Logger::Options{.out = &console_, .err = &console_}};
  std::unique_ptr<Server> server_;
  std::thread serve_;
};

TEST(DashboardFiles, TheBuildStoresTheDashboard) {
  auto table = admin::embeddedDashboardFiles();
  ASSERT_FALSE(table.empty()) << "the build stored no dashboard files (LIVANTO_EMBED_DASHBOARD=OFF?)";
  std::set<std::string> names;
  for (const auto& f : table) names.insert(std::string(f.path));
  // Only names that stay the same from build to build are listed, without a leading slash, as the
  // table stores them. Script and style sheet carry changing names under assets/, so other tests
  // find those by prefix and suffix.
  for (const char* want : {"index.html", "manifest.webmanifest", "registerSW.js", "sw.js", "favicon.svg",
                           "apple-touch-icon.svg", "icon-192x192.svg", "icon-512x512.svg"})
    EXPECT_TRUE(names.count(want)) << want;
}

TEST(DashboardFiles, DesktopModeServesTheStoredFilesAfterTheRouteTable) {
  RunningServer srv("desktop");
  EXPECT_TRUE(srv.logged("info", "Serving frontend from embed"));
  HttpTestClient c(srv.port());
  const EmbeddedFile* index = stored([](std::string_view p) { return p == "index.html"; });
  const EmbeddedFile* script = stored([](std::string_view p) { return p.starts_with("assets/") && p.ends_with(".js"); });
  const EmbeddedFile* style = stored([](std::string_view p) { return p.starts_with("assets/") && p.ends_with(".css"); });
  ASSERT_TRUE(index && script && style);

  // An empty type and body mean the answer carries neither. In this mode an unknown /api/ path
  // gets a bare 404, whereas server mode answers the same path with a JSON message.
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      // "/" maps to nav.html, which the build does not have: the index answers.
      {"/", 200, kHtml, bytes(*index)},
      {"/index.html", 200, "text/html", bytes(*index)},
      {"/app", 200, "text/html", bytes(*index)},
      {"/app/", 200, "text/html", bytes(*index)},
      {"/" + std::string(script->path), 200, "application/javascript", bytes(*script)},
      {"/" + std::string(style->path), 200, "text/css", bytes(*style)},
      // Client-side routes and folders get the index.
      {"/integrations", 200, kHtml, bytes(*index)},
      {"/connections?x=1", 200, kHtml, bytes(*index)},
      {"/assets", 200, kHtml, bytes(*index)},
      {"/assets/", 200, kHtml, bytes(*index)},
      {"/no/such/file.js", 200, kHtml, bytes(*index)},
      // Under /api/ nothing of the dashboard answers.
      {"/api/v1/nothing", 404, "", ""},
      {"/api/", 404, "", ""},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.header("Content-Type"), k.type) << k.target;
    // A plain comparison inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both
    // bodies, here whole scripts, so the message gives only the size.
    EXPECT_TRUE(r.body == k.body) << k.target << " answered " << r.body.size() << " bytes";
  }
  for (auto [target, type] : {std::pair{"/manifest.webmanifest", "application/manifest+json"},
                              {"/favicon.svg", "image/svg+xml"},
                              {"/registerSW.js", "application/javascript"},
                              {"/sw.js", "application/javascript"}}) {
    // These names are stored files, so each must get the type of its suffix. An answer of kHtml
    // would mean that the lookup missed and the index was sent instead.
    auto r = c.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), type) << target;
  }

  // The route table comes first: fixed segments, parameters and 405 as before.
  auto byId = c.get("/api/v1/connections/test");
  // GET has no fixed route for "test", so the word is taken as a connection id, and none exists in
  // the new database. The POST below reaches the fixed route of the same path, which answers 200
  // and reports the failure in its body.
  EXPECT_EQ(byId.status, 404);
  EXPECT_EQ(byId.json(), (nlohmann::json{{"error", "Connection not found"}}));
  auto byData = c.send("POST", "/api/v1/connections/test", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(byData.status, 200);
  EXPECT_EQ(byData.json()["success"], false);
  // A known path with a wrong method must give 405. If the file fallback took every unmatched
  // request, this would look like a missing page.
  EXPECT_EQ(c.send("PATCH", "/api/v1/health").status, 405);
  // Only GET reaches the files.
  EXPECT_EQ(c.send("POST", "/integrations", {{"Content-Type", "application/json"}}, "{}").json(),
            (nlohmann::json{{"message", "Not Found"}}));
  // Routes 46-47: the working folder has no internal/api/dist.
  for (const char* p : {"/api/v1/dashboard", "/api/v1/nav"}) {
    auto r = c.get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.json(), (nlohmann::json{{"message", "Not Found"}})) << p;
  }
}

TEST(DashboardFiles, GzipToClientsThatTakeItPlainToOthers) {
  RunningServer srv("desktop");
  HttpTestClient c(srv.port());
  const EmbeddedFile* script = stored([](std::string_view p) { return p.starts_with("assets/") && p.ends_with(".js"); });
  ASSERT_TRUE(script && script->gzip) << "the build stored no gzip form of the script";
  const std::string target = "/" + std::string(script->path);
  // An empty accept stands for a request without the header. A weight of zero refuses gzip however
  // it is written, and a gzip entry named outright outweighs the star, so "*, gzip;q=0" gets the
  // plain form.
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br, zstd", true}, {"GZIP", true},          {"br;q=1.0, gzip;q=0.8", true},
      {"*", true},                       {"identity", false},     {"", false},
      {"gzip;q=0", false},               {"gzip; q=0.000", false}, {"*, gzip;q=0", false},
      {"deflate, br", false},
  };
  std::string plainTag, gzipTag;
  for (const auto& k : cases) {
    // The empty row passes no headers at all, which is not the same request as an Accept-Encoding
    // with an empty value.
    auto r = c.get(target, k.accept[0] ? testing::Headers{{"Accept-Encoding", k.accept}} : testing::Headers{});
    ASSERT_EQ(r.status, 200) << k.accept;
    EXPECT_EQ(r.header("Content-Type"), "application/javascript") << k.accept;
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << k.accept;
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << k.accept;
    if (k.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip") << k.accept;
      bool whole = false;
      // The && guarantees that gunzipBytes has run and set the flag before it is read. Swapping
      // the two operands would test the initial false.
      EXPECT_TRUE(gunzipBytes(r.body, &whole) == bytes(*script) && whole) << k.accept;
      EXPECT_LT(r.body.size(), script->size / 2) << k.accept;
      // Each row overwrites the tag of its form, so after the loop the two variables hold the tags
      // of the last gzip row and the last plain row.
      gzipTag = r.header("ETag");
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "") << k.accept;
      EXPECT_TRUE(r.body == bytes(*script)) << k.accept;
      plainTag = r.header("ETag");
    }
  }
  // Each form has its own tag, the same at every request.
  EXPECT_FALSE(plainTag.empty());
  EXPECT_FALSE(gzipTag.empty());
  EXPECT_NE(plainTag, gzipTag);
  // Without Accept-Encoding the plain form is chosen, so its tag must equal the one kept from the
  // "deflate, br" row.
  EXPECT_EQ(c.get(target).header("ETag"), plainTag);
}

TEST(DashboardFiles, WhatIsKeptAndForHowLong) {
  RunningServer srv("desktop");
  HttpTestClient c(srv.port());
  const EmbeddedFile* style = stored([](std::string_view p) { return p.starts_with("assets/") && p.ends_with(".css"); });
  ASSERT_TRUE(style);
  // 365 days of 86400 seconds make 31536000. Such a lifetime suits only names under assets/, where
  // new content comes under a new name; the other targets are reused by later builds and must be
  // asked for again.
  const std::string year = "public, max-age=31536000, immutable";
  struct Case {
    std::string target;
    std::string cache;
  } cases[] = {
      {"/" + std::string(style->path), year},
      {"/index.html", "no-cache"},
      {"/", "no-cache"},
      {"/sw.js", "no-cache"},
      {"/registerSW.js", "no-cache"},
      {"/manifest.webmanifest", "no-cache"},
      {"/favicon.svg", "no-cache"},
      // A client-side route, and a hashed name the build no longer has: the index,
      // which must never be kept as if it were that file.
      {"/integrations", "no-cache"},
      {"/assets/index-00000000.js", "no-cache"},
  };
  for (const auto& k : cases) {
    // The request accepts gzip, so the tag kept from it belongs to the compressed form. The
    // conditional requests below must accept gzip too, or they would be compared with the tag of
    // the other form.
    auto first = c.get(k.target, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(first.status, 200) << k.target;
    EXPECT_EQ(first.header("Cache-Control"), k.cache) << k.target;
    const std::string tag = first.header("ETag");
    ASSERT_FALSE(tag.empty()) << k.target;
    // What did not change answers 304, without a body; its tag in any of the forms
    // a browser sends it.
    for (const std::string& held : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
      auto again = c.get(k.target, {{"Accept-Encoding", "gzip"}, {"If-None-Match", held}});
      EXPECT_EQ(again.status, 304) << k.target << " " << held;
      EXPECT_TRUE(again.body.empty()) << k.target;
      EXPECT_EQ(again.header("ETag"), tag) << k.target;
      // The 304 repeats the caching rule because a browser refreshes its kept copy from these
      // headers; a different value here would change how long the copy is used.
      EXPECT_EQ(again.header("Cache-Control"), k.cache) << k.target;
    }
    // Another tag, or the tag of the other form, gets the file.
    EXPECT_EQ(c.get(k.target, {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"other\""}}).status, 200) << k.target;
    // Leaving out Accept-Encoding selects the plain form, whose tag differs from the held one. The
    // check therefore also needs every target in the table to have a gzip form: with a single form
    // the tag would match and the answer would be 304.
    EXPECT_EQ(c.get(k.target, {{"If-None-Match", tag}}).status, 200) << k.target;
  }
}

TEST(DashboardFiles, ThePageAndItsFilesTakeAtMost200KBCompressed) {
  RunningServer srv("desktop");
  HttpTestClient c(srv.port());
  const testing::Headers gz{{"Accept-Encoding", "gzip, deflate, br"}};
  auto page = c.get("/", gz);
  ASSERT_EQ(page.status, 200);
  bool whole = false;
  const std::string html = gunzipBytes(page.body, &whole);
  ASSERT_TRUE(whole);
  // What a first visit fetches at the most: the page and every file of the build
  // (its script, style sheet and icons, the service worker, which precaches the rest).
  std::vector<std::string> targets;
  // The index is left out because the request for "/" above has already fetched it; counting it
  // again would inflate the total.
  for (const auto& f : admin::embeddedDashboardFiles())
    if (f.path != "index.html") targets.push_back("/" + std::string(f.path));
  // Only bodies are counted, not response headers. onWire adds the bytes as they arrived and plain
  // adds them after decompression, so files sent without gzip add the same amount to both.
  std::size_t onWire = page.body.size(), plain = html.size();
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& t : targets) {
    auto r = c.get(t, gz);
    ASSERT_EQ(r.status, 200) << t;
    onWire += r.body.size();
    plain += r.header("Content-Encoding") == "gzip" ? gunzipBytes(r.body).size() : r.body.size();
    tags.emplace_back(t, r.header("ETag"));
  }
  std::cout << "dashboard first load: " << targets.size() + 1 << " files, " << onWire << " bytes on the wire ("
            << plain << " uncompressed)\n";
  // The limit is 204800 bytes, and a total of exactly that size still passes.
  EXPECT_LE(onWire, 200u * 1024u);
  // A second load: nothing changed, everything answers 304.
  for (const auto& [t, tag] : tags) {
    // The Accept-Encoding must be the one used for the first load, since the tags were taken from
    // the forms it selected.
    auto again = c.get(t, {{"Accept-Encoding", "gzip, deflate, br"}, {"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304) << t;
  }
}

TEST(DashboardFiles, ServerModeServesNoFiles) {
  // In this mode no file handler answers, so even "/" and a client-side route fall through to the
  // router's own JSON 404.
  RunningServer srv("server");
  EXPECT_FALSE(srv.logged("info", "Serving frontend from embed"));
  HttpTestClient c(srv.port());
  for (const char* p : {"/", "/index.html", "/connections", "/api/v1/nothing"}) {
    auto r = c.get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.json(), (nlohmann::json{{"message", "Not Found"}})) << p;
  }
}

TEST(DashboardFiles, TheLocalTokenGuardsTheApiButNotTheFiles) {
  // The client does not send the token in this test. Health still answers and so do the pages,
  // because a browser has to load the dashboard before it can present any token.
  RunningServer srv("desktop", "segredo");
  HttpTestClient c(srv.port());
  EXPECT_EQ(c.get("/api/v1/health").status, 200);
  auto refused = c.get("/api/v1/connections");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json(), (nlohmann::json{{"error", "missing_or_invalid_local_token"}}));
  // An unknown API path is refused by the token check before it could reach the files.
  EXPECT_EQ(c.get("/api/v1/nothing").status, 401);
  for (const char* p : {"/", "/settings", "/manifest.webmanifest"}) EXPECT_EQ(c.get(p).status, 200) << p;
}

// A listener whose only route is the file handler over a folder on disk.
class DiskServing : public ::testing::Test {
 protected:
  // The served root is dist, one level below the scratch folder, and secret.txt lies beside it.
  // Any escape by a single level would thus find a real file, and its text would show in the
  // response.
  void SetUp() override {
    root_ = dir_.path() / "dist";
    writeFile(root_ / "index.html", "<html>index</html>");
    writeFile(root_ / "app.js", "console.log('app')");
    writeFile(root_ / "assets" / "style.css", "body{}");
    writeFile(dir_.path() / "secret.txt", "SEGREDO");
    // A relative link is resolved from the folder that holds it, so this one leads out of dist to
    // the secret. Its own name looks like an ordinary script, which a check of the request path
    // alone would let through.
    fs::create_symlink("../secret.txt", root_ / "leak.js");
    // This link leads to the whole scratch folder, so /up/secret.txt leaves the root without any
    // dot segment in the path.
    fs::create_symlink(dir_.path(), root_ / "up");
    fs::create_symlink("app.js", root_ / "alias.js");
    files_ = std::make_shared<DiskDashboardFiles>(root_.string());
    admin::registerDashboardFallback(router_, files_);
    // The handler captures the fixture and uses its router, so the route is registered before the
    // serving thread starts and the router must outlive that thread.
    server_ = std::make_unique<http::HttpServer>(log_, [this](http::Request& r) { return router_.dispatch(r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The serving thread uses members of the fixture, so it is stopped and joined here, before gtest
  // destroys the object.
  void TearDown() override {
    (void)server_->Shutdown(5s);
    serve_.join();
  }

  ScratchDir dir_;
  fs::path root_;
  std::ostringstream console_;
  Logger log_{"", 0, Logger::Options{.out = &console_, .err = &console_}};
  http::Router router_;
  std::shared_ptr<DiskDashboardFiles> files_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serve_;
};

TEST_F(DiskServing, NamesThatLeaveTheFolderAnswerTheIndex) {
  HttpTestClient c(server_->port());
  // %2e is a dot, %2f a slash, %5c a backslash and %00 a zero byte, which would cut a C string
  // "app.js\0.html" down to an existing name. %252e decodes once to the literal text %2e and must
  // not be decoded again. Some entries, such as /assets//style.css and /./app.js, would open a
  // file inside the folder, yet a path with empty or dot segments is not tidied up: it gets the
  // index too.
  const char* escapes[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/%5c..%5csecret.txt",
      "/assets%5c..%5c..%5csecret.txt",
      "/.%2e/secret.txt",
      "//secret.txt",
      "/assets//style.css",
      "/./app.js",
      "/assets/./style.css",
      "/app.js%00.html",
      "/app.js%00",
      "/leak.js",
      "/up/secret.txt",
      "/%252e%252e/secret.txt",
      "/etc/passwd",
  };
  for (const char* target : escapes) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), kHtml) << target;
    // Comparing the whole body is what proves that nothing of the secret went out, since an escape
    // would also answer 200.
    EXPECT_EQ(r.body, "<html>index</html>") << target;
  }
  // Names inside the folder, a link that stays inside included, open as usual.
  for (auto [target, body] : {std::pair{"/app.js", "console.log('app')"},
                              {"/alias.js", "console.log('app')"},
                              {"/assets/style.css", "body{}"},
                              {"/assets%2fstyle.css", "body{}"}}) {
    // An encoded slash alone is no reason to refuse a name: /assets%2fstyle.css decodes once to a
    // path that stays inside the folder and opens the file.
    auto r = c.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, body) << target;
  }
}

TEST_F(DiskServing, TheFolderIsReadAtEachRequest) {
  HttpTestClient c(server_->port());
  // The file does not exist yet, so the HTML type marks the fallback. The next request finds it
  // without a restart, which shows that neither the listing nor the miss is remembered.
  EXPECT_EQ(c.get("/late.json").header("Content-Type"), kHtml);
  writeFile(root_ / "late.json", "{}");
  auto r = c.get("/late.json");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
  // With the index gone there is nothing left to fall back to, so a client-side route turns into a
  // 404 with its own text.
  fs::remove(root_ / "index.html");
  auto missing = c.get("/connections");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "index.html not found");
}

TEST_F(DiskServing, TextIsCompressedAtTheRequestAndTaggedByItsContent) {
  HttpTestClient c(server_->port());
  std::string big = "const rows = [";
  // The 2000 rows make a text of 48906 bytes, large enough to be compressed and so repetitive that
  // the gzip form must stay below 12226 bytes, a quarter of it.
  for (int i = 0; i < 2000; ++i) big += "{id:" + std::to_string(i) + ",nome:'produto'},";
  big += "];";
  writeFile(root_ / "assets" / "big.js", big);
  auto r = c.get("/assets/big.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  bool whole = false;
  EXPECT_TRUE(gunzipBytes(r.body, &whole) == big && whole);
  EXPECT_LT(r.body.size(), big.size() / 4);
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // The long lifetime follows from the assets/ folder, not from a hash in the name: big.js has
  // none and still gets it, while app.js in the root gets no-cache below.
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
  auto plain = c.get("/assets/big.js");
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, big);
  EXPECT_NE(plain.header("ETag"), r.header("ETag"));
  // A small file goes as it is, to any client.
  auto small = c.get("/app.js", {{"Accept-Encoding", "gzip"}});
  // app.js is 18 bytes long, and gzip's own header and trailer already take that much, so
  // compressing it would only make it larger.
  EXPECT_EQ(small.header("Content-Encoding"), "");
  EXPECT_EQ(small.body, "console.log('app')");
  EXPECT_EQ(small.header("Cache-Control"), "no-cache");

  // The tag follows the content: unchanged, 304; changed, the new file.
  const std::string tag = r.header("ETag");
  EXPECT_EQ(c.get("/assets/big.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}}).status, 304);
  // Two more characters are enough to make a new version. The old tag sent with the next request
  // must then stop matching, or a browser would go on using the old script.
  writeFile(root_ / "assets" / "big.js", big + "//");
  auto changed = c.get("/assets/big.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_TRUE(gunzipBytes(changed.body) == big + "//");
  EXPECT_NE(changed.header("ETag"), tag);
}

TEST(DashboardFiles, AcceptEncodingAndIfNoneMatchAreReadAsBrowsersSendThem) {
  // The star stands for gzip only while gzip is not named itself: "*;q=0.1" accepts it, and adding
  // "gzip;q=0" refuses it again. Codings are compared as whole words, so "gzipped" does not count,
  // and empty list items are skipped.
  EXPECT_TRUE(admin::acceptsGzip("gzip, deflate, br"));
  EXPECT_TRUE(admin::acceptsGzip(" x-gzip "));
  EXPECT_TRUE(admin::acceptsGzip("br, *;q=0.1"));
  EXPECT_FALSE(admin::acceptsGzip("br, *;q=0.1, gzip;q=0"));
  EXPECT_FALSE(admin::acceptsGzip("gzipped"));
  EXPECT_FALSE(admin::acceptsGzip(",,;"));
  // The header comes first and the file's tag second. Weak marks and surrounding spaces are
  // ignored, but the quoted text must be equal: "a-gz" does not match "a", which keeps the two
  // forms of a file apart.
  EXPECT_TRUE(admin::etagMatches("\"a\"", "\"a\""));
  EXPECT_TRUE(admin::etagMatches(" W/\"a\" ", "\"a\""));
  EXPECT_TRUE(admin::etagMatches("\"x\",\"a\"", "\"a\""));
  EXPECT_TRUE(admin::etagMatches(" * ", "\"a\""));
  EXPECT_FALSE(admin::etagMatches("\"a-gz\"", "\"a\""));
  EXPECT_FALSE(admin::etagMatches("", "\"a\""));
  EXPECT_FALSE(admin::etagMatches(" , ", "\"a\""));
}

TEST(DashboardFiles, ContentTypesFollowTheFirstMatchingSuffix) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html"},
      {"a.js", "application/javascript"},
      {"a.mjs", "application/javascript"},
      {"a.css", "text/css"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.ico", "image/x-icon"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"a.HTML", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {"a.js.map", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  // The suffix must stand at the very end and in lower case: a.js.map ends in .map and a.HTML in
  // capitals, so both get the general binary type.
  for (const auto& k : cases) EXPECT_EQ(admin::dashboardContentType(k.name), k.type) << k.name;
}

TEST(DashboardFiles, TheSourceIsChosenOnceWithItsLogLine) {
  ScratchDir dir;
  std::ostringstream out;
  Logger log("", 0, Logger::Options{.out = &out, .err = &out});
  writeFile(dir.path() / "index.html", "disk");
  // An empty table is what a build without stored files passes, so the choice falls on the folder
  // and is logged as a warning.
  auto disk = admin::chooseDashboardFiles(log, {}, dir.str());
  EXPECT_EQ(disk->read("index.html"), "disk");

  static const unsigned char kIndex[] = {'e', 'm', 'b'};
  // The array has no terminating zero, so sizeof gives 3, exactly the bytes that read must return.
  static const EmbeddedFile kTable[] = {{"index.html", kIndex, sizeof kIndex}};
  // The folder still holds an index reading "disk", so getting "emb" shows that a table with
  // entries wins over it.
  auto embedded = admin::chooseDashboardFiles(log, kTable, dir.str());
  EXPECT_EQ(embedded->read("index.html"), "emb");
  // A source reports a missing name as nullopt. Falling back to the index is the work of
  // serveDashboardFile, not of read.
  EXPECT_EQ(embedded->read("missing.js"), std::nullopt);

  auto entries = log.Snapshot();
  // One entry for each choice and none for the reads in between, in the order the choices were
  // made.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].msg, "Embed vazio, usando filesystem");
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_EQ(entries[1].msg, "Serving frontend from embed");
}

TEST(DashboardFiles, AStoredTableWithoutIndexAnswersNotFound) {
  static const unsigned char kJs[] = {'x'};
  static const EmbeddedFile kTable[] = {{"app.js", kJs, sizeof kJs}};
  EmbeddedDashboardFiles files(kTable);
  http::Request q;
  q.method = "GET";
  q.path = "/settings";
  // /settings names no stored file, so the index is looked for next, and its absence gives the
  // 404. The request is then reused for app.js, which is served although the table has no index.
  auto r = admin::serveDashboardFile(files, q);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "index.html not found");
  q.path = "/app.js";
  EXPECT_EQ(admin::serveDashboardFile(files, q).body, "x");
}

TEST(DashboardFiles, DashboardAndNavRoutesServeTheDiskFilesWithModificationTimes) {
  ScratchDir dir;
  http::Router router;
  admin::registerDashboardRoutes(router, dir.str());
  // Requests go straight to the router, without a listener, and the conditional header is added
  // only when a time is given.
  auto get = [&](const std::string& path, const std::string& since = "") {
    http::Request q;
    q.method = "GET";
    q.path = path;
    if (!since.empty()) q.headers["If-Modified-Since"] = since;
    return router.dispatch(q);
  };
  // The routes are registered before either file exists, so this 404 followed by the 200 below
  // shows that the disk is read at each request.
  EXPECT_EQ(get("/api/v1/dashboard").body, R"({"message":"Not Found"})");
  writeFile(dir.path() / "dashboard.html", "<p>painel</p>");
  writeFile(dir.path() / "nav.html", "<nav></nav>");
  // Access and modification time are both set to a fixed second, so that the date can be checked
  // literally: 1700000000 is 22:13:20 GMT on 14 November 2023.
  struct utimbuf t{1700000000, 1700000000};
  ASSERT_EQ(::utime((dir.path() / "dashboard.html").c_str(), &t), 0);

  auto r = get("/api/v1/dashboard");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>painel</p>");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // A time equal to the file's counts as unchanged and gives 304. One second earlier, 22:13:19,
  // means the file is newer than the client's copy, so it is sent again.
  EXPECT_EQ(get("/api/v1/dashboard", "Tue, 14 Nov 2023 22:13:20 GMT").status, 304);
  EXPECT_EQ(get("/api/v1/dashboard", "Tue, 14 Nov 2023 22:13:19 GMT").status, 200);
  EXPECT_EQ(get("/api/v1/nav").body, "<nav></nav>");
}

}  // namespace
}  // namespace livanto

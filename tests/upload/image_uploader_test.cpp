/*
 * Follows upload jobs from the queue through the picture source to the POST, and checks what is
 * written back to the job's row. Most tests call processBatch directly, which does one batch on
 * the test's own thread; those about timing and stopping start the loop and wait for it at the
 * ticker or at a held reply. Two outcomes are kept apart throughout: a failed try raises
 * retry_count and leads to a stop after five, while a missing configuration only postpones the
 * job. The last test covers how the configuration itself is resolved.
 */
#include "upload/image_uploader.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "upload/image_upload_fixture.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using testing::CentralFake;
using testing::FakeReply;
using testing::ImageRig;

const std::string kGuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// A reply that ends the exchange with a transport error, so that the client never sees a status.
FakeReply dropped() {
  FakeReply r;
  r.drop = true;
  return r;
}
// A reply held back at a named gate. The tests here never open it, so the request hangs until Stop
// ends it.
FakeReply gated(std::string gate) {
  FakeReply r;
  r.gate = std::move(gate);
  return r;
}

// gtest builds a new fixture object for each test, so each starts with its own store, fakes and
// clock.
class ImageUploaderTest : public ::testing::Test, public ImageRig {
 protected:
  // Counts uploads of every worker and every GUID, so it also reveals a POST made for the wrong
  // job.
  std::size_t posts() const { return central.count("POST", "/api/workers/*/images/*"); }
  int countLogs(const std::string& needle) const { return env.countLogs(needle); }
};

TEST_F(ImageUploaderTest, PostsTheExactBytesWithTheSourcesTypeAndTheWorkerHeaders) {
  // The head holds a NUL, hence its explicit length of 10; treated as a C string it would end
  // after 8 bytes. With the 70000 that follow, body and log line must both show 70010.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10) + std::string(70000, '\x7f');
  putPicture("produto", kGuid, "png", bytes);
  queue(kGuid);
  central.always("POST", imagePath(kGuid), FakeReply::json(201, {{"ok", true}}));

  uploader->processBatch();

  auto reqs = central.requests("POST", imagePath(kGuid));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, imagePath(kGuid));
  EXPECT_EQ(reqs[0].body, bytes);
  EXPECT_EQ(reqs[0].header("Content-Type"), "image/png");
  EXPECT_EQ(reqs[0].header("X-Worker-Key"), kKey);
  EXPECT_EQ(reqs[0].header("X-Worker-Version"), "1.0.75");
  auto r = row(kGuid);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.lastError, "NULL");
  EXPECT_EQ(r.nextRetryAt, "NULL");
  // The line is written before the work starts, so the job it announces still counts as pending
  // and done is 0.
  EXPECT_EQ(countLogs("[image-uploader] tick — processando 1 job(s) | fila: pending=1 retrying=0 done=0 stopped=0"), 1);
  EXPECT_EQ(countLogs("[image-uploader] enviado guid=" + kGuid + " entity=produto source=fs bytes=" +
                      std::to_string(bytes.size())),
            1);
  EXPECT_EQ(env.logs().find(kKey), std::string::npos);

  // A done job is never worked on again.
  uploader->processBatch();
  EXPECT_EQ(posts(), 1u);
}

TEST_F(ImageUploaderTest, TheLoopRetriesAfter30s2m5m15mThenStopsAfterFivePosts) {
  putPicture("produto", kGuid, "jpg", "JPEG");
  queue(kGuid);
  central.always("POST", imagePath(kGuid), FakeReply::json(500, {{"error", "down"}}));
  uploader->Start();
  // Counts how often the loop has come back to wait at the ticker. Once wait number n is reached,
  // batch n is complete, so the row and the posts can be read without a race.
  int batches = 1;
  ASSERT_TRUE(ticker->waitForWaits(batches));  // the first batch runs at once
  ASSERT_EQ(posts(), 1u);

  const std::chrono::seconds delays[] = {30s, 2min, 5min, 15min};
  // Each round proves both edges of the delay. After the first failure at 12:00:00 the job is due
  // at 12:00:30: the tick at 29 s posts nothing, the one at 30 s makes the second post. The round
  // with k = 3 ends with the fifth.
  for (int k = 0; k < 4; ++k) {
    auto r = row(kGuid);
    EXPECT_EQ(r.status, "retrying");
    EXPECT_EQ(r.retryCount, k + 1);
    EXPECT_EQ(r.lastError, "HTTP 500");
    EXPECT_EQ(r.nextRetryAt, at(delays[k])) << "try " << k + 1;
    // Not due a second early.
    advance(delays[k] - 1s);
    ticker->fire();
    ASSERT_TRUE(ticker->waitForWaits(++batches));
    EXPECT_EQ(posts(), static_cast<std::size_t>(k + 1));
    advance(1s);
    ticker->fire();
    ASSERT_TRUE(ticker->waitForWaits(++batches));
    EXPECT_EQ(posts(), static_cast<std::size_t>(k + 2));
  }
  auto r = row(kGuid);
  EXPECT_EQ(r.status, "stopped");
  // The count grows only when another try is planned, so the fifth failure stops the job and
  // leaves it at 4.
  EXPECT_EQ(r.retryCount, 4);
  EXPECT_EQ(r.lastError, "max_retries: HTTP 500");
  EXPECT_EQ(countLogs("[image-uploader] STOPPED guid=" + kGuid + " entity=produto reason=max_retries: HTTP 500"), 1);

  advance(1h);
  ticker->fire();
  ASSERT_TRUE(ticker->waitForWaits(++batches));
  EXPECT_EQ(posts(), 5u);
  uploader->Stop();
}

TEST_F(ImageUploaderTest, AMissingPictureStopsAfterFiveTriesWithItsNotFoundReason) {
  queue(kGuid);
  const std::string reason = "not_found: image not found: tried " + pictures.str() + "/Arquivos/Imagens/norvix/produto/{" +
                             kGuid + "}.{jpg,png,webp}";
  // The four waits cover tries one to four; the call after the loop is the fifth. The reason stays
  // the same when the job stops, without the max_retries prefix that other failures get.
  for (auto wait : {30s, 120s, 300s, 900s}) {
    uploader->processBatch();
    EXPECT_EQ(row(kGuid).lastError, reason);
    EXPECT_EQ(row(kGuid).status, "retrying");
    advance(wait);
  }
  uploader->processBatch();
  auto r = row(kGuid);
  EXPECT_EQ(r.status, "stopped");
  EXPECT_EQ(r.lastError, reason);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(ImageUploaderTest, OnlyA2xxToThePostItselfIsDone) {
  CentralFake elsewhere;
  struct Case {
    FakeReply reply;
    std::string status, lastError;
  } cases[] = {
      {FakeReply::json(200, {}), "done", "NULL"},
      {FakeReply::text(204, ""), "done", "NULL"},
      {FakeReply::redirect(302, elsewhere.baseURL() + "/take"), "retrying", "HTTP 302"},
      {FakeReply::redirect(307, elsewhere.baseURL() + "/take"), "retrying", "HTTP 307"},
      {FakeReply::json(401, {}), "retrying", "HTTP 401"},
      {dropped(), "retrying", ""},
  };
  int i = 0;
  for (auto& c : cases) {
    // Each case has its own GUID, 0001, 0002 and so on, and thus its own row. Jobs left retrying
    // by earlier cases do not interfere, since the clock stands still and they are due 30 s later.
    const std::string guid = fmt::format("{:04x}", ++i);
    putPicture("produto", guid, "jpg", "JPEG");
    queue(guid);
    central.enqueue("POST", imagePath(guid), c.reply);
    uploader->processBatch();
    auto r = row(guid);
    EXPECT_EQ(r.status, c.status) << guid;
    // An empty expectation stands for the transport error, whose ending is the system's text; only
    // the part with method and URL is compared.
    if (!c.lastError.empty()) EXPECT_EQ(r.lastError, c.lastError) << guid;
    else EXPECT_EQ(r.lastError.rfind("post: Post \"" + central.baseURL() + imagePath(guid) + "\": ", 0), 0u) << r.lastError;
  }
  // Uploads do not follow redirects, unlike picture downloads. The 302 and 307 count as failed
  // tries, and neither picture nor worker key reaches the other server.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ImageUploaderTest, WhatThePictureServerGivesThatIsNoPictureIsNeverUploaded) {
  CentralFake pictureServer;
  // With no folder path the source falls to the HTTP server, and the database "loja" becomes part
  // of the URL.
  addIntegration("int-http", "", pictureServer.baseURL() + "/", "loja");
  pair("int-http", 8);
  const std::string base = "/imagens/loja/produto/";
  struct Case {
    std::vector<FakeReply> replies;
    std::string lastError;
  } cases[] = {
      {{FakeReply::text(204, "", "image/png")}, "fetch: image source unavailable: HTTP 204"},
      {{FakeReply::text(200, "", "image/png")}, "fetch: image source unavailable: imagem vazia"},
      {{FakeReply::text(200, "<html></html>", "text/html")}, "fetch: image source unavailable: HTTP 200"},
      {{FakeReply::text(500, "")}, "fetch: image source unavailable: HTTP 500"},
  };
  int i = 0;
  for (auto& c : cases) {
    const std::string guid = fmt::format("{:04x}", ++i);
    // Only the jpg is scripted: each of these answers ends the lookup, so png and webp are not
    // requested.
    for (auto& r : c.replies) pictureServer.enqueue("GET", base + guid + ".jpg", r);
    queue(guid, "produto", "int-http");
    uploader->processBatch();
    EXPECT_EQ(row(guid).status, "retrying");
    EXPECT_EQ(row(guid).lastError, c.lastError);
  }
  EXPECT_EQ(posts(), 0u);

  // 404 for the jpg and the png for real: the png goes out with its own type.
  pictureServer.enqueue("GET", base + "beef.jpg", FakeReply::text(404, ""));
  pictureServer.enqueue("GET", base + "beef.png", FakeReply::text(200, "PNG!", "image/png"));
  central.always("POST", imagePath("beef", 8), FakeReply::json(200, {}));
  queue("beef", "produto", "int-http");
  uploader->processBatch();
  EXPECT_EQ(row("beef").status, "done");
  auto reqs = central.requests("POST", imagePath("beef", 8));
  // The upload goes out under worker 8, the one paired with int-http, not under int-1's worker 7.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "PNG!");
  EXPECT_EQ(reqs[0].header("Content-Type"), "image/png");
  EXPECT_EQ(countLogs("enviado guid=beef entity=produto source=http bytes=4"), 1);
}

TEST_F(ImageUploaderTest, WithoutCredentialsJobsWaitWithoutSpendingTriesAndGoOnceTheWorkerIsPaired) {
  addIntegration("int-2", pictures.str(), "");
  // Twelve jobs are two more than a batch takes. All twelve are nevertheless expected to be
  // postponed after one batch, so the postponement covers the integration's waiting jobs and not
  // just the ten picked.
  for (int i = 0; i < 12; ++i) queue(fmt::format("{:04x}", i), "produto", "int-2");
  putPicture("produto", kGuid, "jpg", "JPEG");
  queue(kGuid);  // int-1's job comes after the ten slots int-2's jobs take
  central.always("POST", "/api/workers/*/images/*", FakeReply::json(200, {}));

  uploader->processBatch();
  for (int i = 0; i < 12; ++i) {
    auto r = row(fmt::format("{:04x}", i));
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.retryCount, 0);
    EXPECT_EQ(r.lastError, "no_config");
    EXPECT_EQ(r.nextRetryAt, at(15min));
  }
  EXPECT_EQ(countLogs("[image-uploader] int-2 idle: resolver não devolveu config"), 1);
  // The first batch had no slot left for this job, although its own integration is fully
  // configured.
  EXPECT_EQ(row(kGuid).status, "pending");

  // The deferred jobs leave the slots to others.
  uploader->processBatch();
  EXPECT_EQ(row(kGuid).status, "done");

  // Every 15 minutes they wait again; the warning comes once an hour.
  for (int quarter = 1; quarter <= 4; ++quarter) {
    advance(15min);
    uploader->processBatch();
    EXPECT_EQ(row("0000").retryCount, 0);
    EXPECT_EQ(row("0000").status, "pending");
  }
  // The first warning came at minute 0. The batches at 15, 30 and 45 minutes stay silent, and the
  // one at 60 minutes warns again, which makes two.
  EXPECT_EQ(countLogs("[image-uploader] int-2 idle: resolver não devolveu config"), 2);

  // Pairing does not shorten a wait already set. The last batch, at minute 60, moved the jobs to
  // minute 75, so the picture goes out only after another 15 minutes.
  pair("int-2", 9);
  putPicture("produto", "0000", "jpg", "JPEG");
  uploader->processBatch();  // not due yet
  EXPECT_EQ(row("0000").status, "pending");
  advance(15min);
  uploader->processBatch();
  EXPECT_EQ(row("0000").status, "done");
  EXPECT_EQ(central.count("POST", imagePath("0000", 9)), 1u);
}

TEST_F(ImageUploaderTest, AConfigurationWithoutASourceWaitsAndADeletedIntegrationSpendsItsTries) {
  addIntegration("int-idle", "", "");
  pair("int-idle", 11);
  queue("aaaa", "produto", "int-idle");
  // No integration "int-gone" was ever added. Waiting for its configuration would be endless, so
  // each attempt counts as a failed try.
  queue("bbbb", "produto", "int-gone");
  uploader->processBatch();
  EXPECT_EQ(row("aaaa").status, "pending");
  EXPECT_EQ(row("aaaa").lastError, "source_idle");
  EXPECT_EQ(row("aaaa").retryCount, 0);
  EXPECT_EQ(countLogs("[image-uploader] int-idle idle: nenhum norvix_image_path/url válido"), 1);

  EXPECT_EQ(row("bbbb").status, "retrying");
  EXPECT_EQ(row("bbbb").retryCount, 1);
  EXPECT_EQ(row("bbbb").lastError, "no_config");
  // The first try has been made above; these waits bring tries two to five, and the fifth stops
  // the job. The idle job comes due in the same period and is postponed again with its count still
  // 0.
  for (auto wait : {30s, 120s, 300s, 900s}) {
    advance(wait);
    uploader->processBatch();
  }
  EXPECT_EQ(row("bbbb").status, "stopped");
  EXPECT_EQ(row("bbbb").lastError, "max_retries: no_config");
  EXPECT_EQ(row("aaaa").retryCount, 0);
  EXPECT_EQ(row("aaaa").status, "pending");

  // An incomplete configuration waits the same way.
  auto d = deps();
  // The rig's own resolver returns nothing for an empty key, so this branch can only be reached
  // with a resolver that hands out such a configuration.
  d.resolver = [](std::string_view) {
    return std::optional<ImageUploadConfig>(ImageUploadConfig{.WorkerID = "7", .WorkerKey = "", .APIBaseURL = "x",
                                                              .DatabaseName = {}, .NorvixImagePath = {},
                                                              .NorvixImageURL = {}});
  };
  // A second uploader on the same store. Only its processBatch is called, so no second loop is
  // started.
  ImageUploader incomplete(d);
  queue("cccc");
  incomplete.processBatch();
  EXPECT_EQ(row("cccc").status, "pending");
  EXPECT_EQ(row("cccc").retryCount, 0);
  EXPECT_EQ(row("cccc").lastError, "config_incompleta");
  EXPECT_EQ(posts(), 0u);
}

TEST_F(ImageUploaderTest, ABatchTakesTenDueJobsFreshFirstAndLogsIdleEveryFiveMinutes) {
  uploader->processBatch();
  EXPECT_EQ(countLogs("[image-uploader] idle — nada pra processar | fila: pending=0 retrying=0 done=0 stopped=0"), 1);
  advance(4min);
  uploader->processBatch();
  // Four minutes after the first idle line the next is not due yet, so the count stays at one.
  EXPECT_EQ(countLogs("[image-uploader] idle — nada pra processar"), 1);

  central.always("POST", "/api/workers/*/images/*", FakeReply::json(200, {}));
  // A job that has failed before waits behind fresh ones.
  putPicture("produto", "ffff", "jpg", "x");
  queue("ffff");
  {
    // The inner block gives the lease back before the next batch. The UPDATE has no WHERE clause,
    // so it must run while "ffff" is the only row, before the fresh jobs are queued.
    auto lease = env.store->lease();
    lease.db().exec("UPDATE image_uploads SET status='retrying', retry_count=1, next_retry_at='2000-01-01 00:00:00'");
  }
  for (int i = 0; i < 11; ++i) {
    putPicture("produto", fmt::format("{:04x}", i), "jpg", "x");
    queue(fmt::format("{:04x}", i));
  }
  uploader->processBatch();
  // Twelve jobs are due and ten are taken, all fresh. "ffff" has been due since 2000, so it is
  // passed over because of its earlier failure and not because of its time.
  EXPECT_EQ(posts(), 10u);
  EXPECT_EQ(row("ffff").status, "retrying");
  EXPECT_EQ(countLogs("tick — processando 10 job(s) | fila: pending=11 retrying=1 done=0 stopped=0"), 1);
  uploader->processBatch();
  // The second batch takes the eleventh fresh job and then the one that had failed.
  EXPECT_EQ(posts(), 12u);
  EXPECT_EQ(row("ffff").status, "done");

  // Brings the clock to minute 5, exactly five minutes after the first idle line, so a new one is
  // due.
  advance(1min);
  uploader->processBatch();
  EXPECT_EQ(countLogs("[image-uploader] idle — nada pra processar | fila: pending=0 retrying=0 done=12 stopped=0"), 1);
}

TEST_F(ImageUploaderTest, StopDuringAHangingFetchReturnsAtOnceRecordsNothingAndLeavesTheStoreFree) {
  CentralFake pictureServer;
  addIntegration("int-http", "", pictureServer.baseURL(), "loja");
  pair("int-http", 8);
  pictureServer.always("GET", "/imagens/loja/produto/abcd.jpg", gated("hang"));
  queue("abcd", "produto", "int-http");
  uploader->Start();
  // Waits until the request has reached the server, so that Stop meets a fetch in progress and not
  // a loop that has yet to begin.
  ASSERT_TRUE(pictureServer.waitForGateWaiters("hang", 1));

  // The fetch holds no lease: another user of the store goes ahead.
  auto other = std::async(std::launch::async, [&] {
    auto lease = env.store->lease();
    return lease.db().execAndGet("SELECT COUNT(*) FROM image_uploads").getInt();
  });
  // If the uploader kept its lease during the download, the other thread would still be waiting
  // for one and this would time out.
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), 1);

  const auto start = std::chrono::steady_clock::now();
  uploader->Stop();
  // The hanging reply never comes, so returning within 2 s means that Stop ends the request
  // instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto r = row("abcd");
  // An interrupted try is not a failed one: the row looks as if the job had never been picked up,
  // and no try is spent.
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.retryCount, 0);
  EXPECT_EQ(r.lastError, "NULL");
  uploader->Start();  // stopped for good
  EXPECT_EQ(pictureServer.requests().size(), 1u);
}

TEST_F(ImageUploaderTest, StopDuringAHangingUploadRecordsNothing) {
  // The picture comes from the local folder, so the request that hangs is the POST and not the
  // fetch.
  putPicture("produto", kGuid, "jpg", "JPEG");
  queue(kGuid);
  central.always("POST", imagePath(kGuid), gated("hang"));
  uploader->Start();
  ASSERT_TRUE(central.waitForGateWaiters("hang", 1));
  const auto start = std::chrono::steady_clock::now();
  uploader->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Whether the server took the picture is unknown at this point, so the job is not marked done;
  // it stays pending and due.
  EXPECT_EQ(row(kGuid).status, "pending");
  EXPECT_EQ(row(kGuid).lastError, "NULL");
}

TEST(ImageUploadConfig, ResolvesFromCredentialsIntegrationAndConnection) {
  ImageRig rig;
  auto cfg = rig.resolver()("int-1");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->WorkerID, "7");
  EXPECT_EQ(cfg->WorkerKey, ImageRig::kKey);
  // Compares only the start, because the URL was stored with a trailing slash and this check does
  // not depend on whether it is kept.
  EXPECT_EQ(cfg->APIBaseURL.rfind(rig.central.baseURL(), 0), 0u);
  EXPECT_EQ(cfg->DatabaseName, "norvix");
  EXPECT_EQ(cfg->NorvixImagePath, rig.pictures.str());
  EXPECT_EQ(cfg->NorvixImageURL, "");

  // The integration's own database was empty so far, which made the connection's "norvix" apply;
  // once set, it takes precedence.
  rig.env.exec("UPDATE integrations SET database = 'filial' WHERE id = 'int-1'");
  EXPECT_EQ(rig.resolver()("int-1")->DatabaseName, "filial");

  rig.addIntegration("int-nokey", "", "");
  ASSERT_TRUE(rig.env.creds->Store(Credentials{.IntegrationID = "int-nokey", .WorkerID = 3, .APIKey = "",
                                               .PairingCode = {}, .Status = {}, .WorkerName = {}, .AccountID = 0,
                                               .CentralAPIURL = "http://c"}));
  rig.addIntegration("int-zero", "", "");
  rig.pair("int-zero", 0);
  rig.pair("int-orphan");  // credentials whose integration is gone
  // Each id lacks one thing: the first two have no credentials, int-nokey has an empty key,
  // int-zero has worker number 0, and int-orphan has credentials but no integration. Each gap
  // alone is enough for no configuration.
  for (std::string id : {"", "int-unpaired", "int-nokey", "int-zero", "int-orphan"})
    EXPECT_FALSE(rig.resolver()(id)) << id;
}

}  // namespace
}  // namespace livanto

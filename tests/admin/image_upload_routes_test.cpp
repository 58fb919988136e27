/*
 * Checks the image upload routes by calling the router directly against a queue table, a picture
 * folder and fake servers, with no listener or middleware in between. Rows and pictures are
 * prepared first, then a route is called and its JSON is compared with the rows and with the
 * requests the central fake has recorded. The routes work on the same uploader and database as the
 * fixture, so a change made by SQL shows in the next answer, and a requeue shows in the next
 * batch.
 */
#include "admin/image_upload_routes.h"

#include <gtest/gtest.h>

#include "upload/image_upload_fixture.h"

namespace livanto {
namespace {

using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

const std::string kGuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// The rig is a base class, so the uploader, the database and the pictures exist before the router
// is filled, and they outlive it. The routes get the uploader as a plain pointer and do not own
// it.
class ImageUploadRoutesTest : public ::testing::Test, public testing::ImageRig {
 protected:
  ImageUploadRoutesTest() {
    admin::registerImageUploadRoutes(router,
                                     {.uploader = uploader.get(), .pictures = cdc.pictures(), .resolver = resolver()});
  }

  // The path is used for both path and target and is not parsed, so parameters must come through
  // query and not after a question mark.
  http::Response call(const std::string& method, const std::string& path,
                      std::multimap<std::string, std::string> query = {}) {
    http::Request req;
    req.method = method;
    req.path = req.target = path;
    req.query = std::move(query);
    return router.dispatch(req);
  }
  // Each probe also checks that the worker's key does not appear in the body, whether the answer
  // is a success or an error.
  json probe(const std::string& guid, std::multimap<std::string, std::string> query, int status = 200) {
    auto res = call("GET", "/api/v1/image-uploads/probe/" + guid, std::move(query));
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.body.find(kKey), std::string::npos);
    return json::parse(res.body);
  }
  // Queues the row first and then overwrites its state. The error text "HTTP 500" serves as a
  // marker: a requeue clears it, so a row that still has it was not touched. The retry time in
  // 2030 keeps the row from being due by itself.
  void setRow(const std::string& guid, const std::string& entity, const std::string& status, int retries) {
    queue(guid, entity);
    env.exec(fmt::format("UPDATE image_uploads SET status = '{}', retry_count = {}, next_retry_at = '2030-01-01 "
                         "00:00:00', last_error = 'HTTP 500' WHERE guid = '{}'",
                         status, retries, guid));
  }

  http::Router router;
};

TEST_F(ImageUploadRoutesTest, StatsCountTheQueueAndFailOutLoud) {
  // One row for each status, with a4 left pending as queued, so each count is 1 and the total 4.
  setRow("a1", "produto", "stopped", 4);
  setRow("a2", "produto", "done", 0);
  setRow("a3", "pessoa", "retrying", 2);
  queue("a4");
  auto res = call("GET", "/api/v1/image-uploads/stats");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), (json{{"pending", 1}, {"retrying", 1}, {"done", 1}, {"stopped", 1}, {"total", 4}}));

  // Without the table the routes must answer 500 with the cause, and not a row of zeros that would
  // look like an empty queue.
  env.exec("DROP TABLE image_uploads");
  res = call("GET", "/api/v1/image-uploads/stats");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "stats failed: no such table: image_uploads"}}));
  res = call("POST", "/api/v1/image-uploads/retry");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body).at("error").get<std::string>().rfind("retry failed: no such table", 0), 0u);

  // The routes are registered even with a null uploader, so the caller gets a 503 that explains
  // itself and not a 404.
  http::Router bare;
  admin::registerImageUploadRoutes(bare, {.uploader = nullptr, .pictures = cdc.pictures(), .resolver = resolver()});
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/api/v1/image-uploads/stats";
  res = bare.dispatch(req);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json::parse(res.body), (json{{"error", "image uploader not initialized"}}));
}

TEST_F(ImageUploadRoutesTest, ProbeReadsThePictureFromTheFolderOnceAndChangesNothing) {
  putPicture("produto", kGuid, "png", std::string(1234, 'p'));
  queue(kGuid);
  auto j = probe(kGuid, {{"entity", "produto"}, {"integration_id", "int-1"}});
  EXPECT_EQ(j.at("status"), "ok");
  EXPECT_EQ(j.at("source"), "fs");
  EXPECT_EQ(j.at("content_type"), "image/png");
  EXPECT_EQ(j.at("bytes"), 1234);
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(j.at("duration_ms").is_number_integer());
  EXPECT_EQ(j.at("guid"), kGuid);
  EXPECT_EQ(j.at("entity"), "produto");
  EXPECT_EQ(j.at("worker_id"), "7");
  EXPECT_EQ(j.at("database_name"), "norvix");
  EXPECT_EQ(j.at("norvix_image_path"), pictures.str());
  EXPECT_EQ(j.at("norvix_image_url"), "");
  EXPECT_TRUE(j.contains("api_base_url"));
  EXPECT_FALSE(j.contains("worker_key"));

  // The same guid now has a second picture, and the answer changes from 1234 bytes of PNG to 4
  // bytes of JPEG: the folder is read again for each probe.
  putPicture("produto", kGuid, "jpg", "jpeg");
  j = probe(kGuid, {{"entity", "produto"}});  // the integration comes from the job
  EXPECT_EQ(j.at("integration_id"), "int-1");
  EXPECT_EQ(j.at("content_type"), "image/jpeg");
  EXPECT_EQ(j.at("bytes"), 4);

  // Without an entity the picture is looked up as a company's.
  putPicture("empresa", "beef", "webp", "w");
  // No job was queued for "beef", so the integration has to be given in the query.
  j = probe("beef", {{"integration_id", "int-1"}});
  EXPECT_EQ(j.at("entity"), "empresa");
  EXPECT_EQ(j.at("content_type"), "image/webp");

  // The job is as it was queued, with no error recorded, and the central server has received
  // nothing: a probe reads the picture but does not upload it.
  auto r = row(kGuid);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.lastError, "NULL");
  EXPECT_TRUE(central.requests().empty());
}

TEST_F(ImageUploadRoutesTest, ProbeSortsFailuresAndRefusesWhatItCannotResolve) {
  CentralFake pictureServer;
  // This integration has a URL but no folder, so its picture comes over HTTP from a second fake
  // server, apart from the central one.
  addIntegration("int-http", "", pictureServer.baseURL(), "loja");
  pair("int-http", 8);
  // A 500 means that the source is failing, which has to be told apart from a picture that does
  // not exist.
  pictureServer.always("GET", "/imagens/loja/produto/dead.jpg", FakeReply::text(500, "boom"));
  // Paired but with neither folder nor URL, which gives "idle"; int-unpaired below has a folder
  // but no worker, which gives 503.
  addIntegration("int-idle", "", "");
  pair("int-idle", 9);
  addIntegration("int-unpaired", pictures.str(), "");

  // The error is compared as a prefix, since some messages go on with details such as the places
  // tried. All five cases answer HTTP 200, with the failure told in the body.
  struct Case {
    std::string guid;
    std::multimap<std::string, std::string> query;
    std::string status, category, error;
  } cases[] = {
      {"x_y", {{"integration_id", "int-1"}}, "error", "other", "guid inválido: \"x_y\""},
      {kGuid, {{"integration_id", "int-1"}, {"entity", "../../.."}}, "error", "other", "path traversal detectado: "},
      {kGuid, {{"integration_id", "int-1"}, {"entity", "produto"}}, "error", "not_found", "image not found: tried "},
      {"dead", {{"integration_id", "int-http"}, {"entity", "produto"}}, "error", "source_unavailable",
       "image source unavailable: HTTP 500"},
      {kGuid, {{"integration_id", "int-idle"}}, "idle", "", ""},
  };
  for (const auto& c : cases) {
    auto j = probe(c.guid, c.query);
    EXPECT_EQ(j.at("status"), c.status) << j.dump();
    // An idle answer is no failure, so its message is checked in place of a category and an error.
    if (c.status == "idle") {
      EXPECT_EQ(j.at("source"), "idle");
      EXPECT_EQ(j.at("message"), "nem norvix_image_path nem norvix_image_url configurados (ou path inacessível)");
      continue;
    }
    EXPECT_EQ(j.at("category"), c.category);
    EXPECT_EQ(j.at("error").get<std::string>().rfind(c.error, 0), 0u) << j.dump();
  }

  // With no integration in the query, the job would have to supply it, and "cafe" was never
  // queued.
  EXPECT_EQ(probe("cafe", {}, 400), (json{{"error", "integration_id is required (or guid must exist in image_uploads)"}}));
  EXPECT_EQ(probe("cafe", {{"integration_id", "int-unpaired"}}, 503),
            (json{{"error", "resolver returned no config (worker not paired or integration not configured)"},
                  {"integration_id", "int-unpaired"}}));
  EXPECT_EQ(call("GET", "/api/v1/image-uploads/probe/").status, 404);
}

TEST_F(ImageUploadRoutesTest, RequeueTouchesOnlyTheFilteredRowsAndTheyGoAheadOfRetriedOnes) {
  // Only a0 meets both filters: b0 has another entity, c0 another status, and d0 differs in status
  // as well.
  setRow("a0", "produto", "stopped", 4);
  setRow("b0", "pessoa", "stopped", 4);
  setRow("c0", "produto", "retrying", 2);
  setRow("d0", "produto", "done", 0);
  auto res = call("POST", "/api/v1/image-uploads/retry", {{"entity", "produto"}, {"status", "stopped"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), (json{{"requeued", 1},
                                         {"entity_filter", "produto"},
                                         {"status_filter", "stopped"},
                                         {"next_tick_in", "≤ 30s"}}));
  auto r = row("a0");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.retryCount, 0);
  EXPECT_EQ(r.nextRetryAt, "NULL");
  EXPECT_EQ(r.lastError, "NULL");
  for (std::string g : {"b0", "c0", "d0"}) EXPECT_EQ(row(g).lastError, "HTTP 500") << g;
  EXPECT_EQ(row("b0").status, "stopped");
  EXPECT_EQ(row("c0").status, "retrying");

  // An unknown status filter widens to both statuses and is reported as given.
  res = call("POST", "/api/v1/image-uploads/retry", {{"status", "done"}});
  ASSERT_EQ(res.status, 200);
  auto j = json::parse(res.body);
  EXPECT_EQ(j.at("requeued"), 2);
  EXPECT_EQ(j.at("status_filter"), "done");
  EXPECT_EQ(j.at("entity_filter"), "");
  EXPECT_EQ(row("b0").status, "pending");
  EXPECT_EQ(row("c0").status, "pending");
  EXPECT_EQ(row("d0").status, "done");

  // Requeued jobs run at the next tick, ahead of one that has failed before.
  setRow("e0", "produto", "retrying", 1);
  // Moves the retry time into the past, so e0 is due as well and the order below is not just the
  // result of it being left out.
  env.exec("UPDATE image_uploads SET next_retry_at = '2000-01-01 00:00:00' WHERE guid = 'e0'");
  // Each picture contains its own guid, so the bodies received by the central server spell out the
  // order of the uploads.
  for (std::string g : {"a0", "c0", "e0"}) putPicture("produto", g, "jpg", g);
  putPicture("pessoa", "b0", "jpg", "b0");
  central.always("POST", "/api/workers/*/images/*", FakeReply::json(200, {}));
  uploader->processBatch();
  std::vector<std::string> order;
  for (const auto& req : central.requests()) order.push_back(req.body);
  // The three requeued jobs have a retry count of 0 and go before e0, which has 1. d0 is missing
  // because it is done.
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "c0", "e0"}));
}

}  // namespace
}  // namespace livanto

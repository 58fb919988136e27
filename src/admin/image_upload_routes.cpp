/*
 * Answers how the picture queue stands, tries out a picture source and puts jobs back in line.
 * Registration moves the dependencies into one block shared by the handlers, so the queue and
 * uploader they point to must outlive the router. The probe settles on an integration, resolves
 * its settings, builds a source from them and times one fetch. Once a source exists the answer is
 * 200 whatever the fetch gives, with the outcome in "status"; 400 and 503 mean that no fetch was
 * tried.
 */
#include "admin/image_upload_routes.h"

#include <chrono>

#include "upload/image_source.h"
#include "capture/picture_queue.h"
#include "upload/image_uploader.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;
using nlohmann::json;

Response probe(const ImageUploadRoutesDeps& d, Request& req) {
  const std::string guid = req.param("guid");
  if (guid.empty()) return Response::error(400, "guid is required");
  PictureQueue& queue = d.pictures;
  std::string integrationID = req.queryParam("integration_id");
  if (integrationID.empty()) {
    // The result is wrapped twice: a lookup without a result and a result without an integration
    // both leave the id empty, and both end in the 400 below.
    auto fromJob = queue.integrationOf(guid);
    if (fromJob && *fromJob) integrationID = **fromJob;
  }
  if (integrationID.empty())
    return Response::error(400, "integration_id is required (or guid must exist in image_uploads)");

  // A resolver that was not set counts as one that found no settings, so both give the 503.
  auto cfg = d.resolver ? d.resolver(integrationID) : std::nullopt;
  if (!cfg) {
    return Response::json(503, {{"error", "resolver returned no config (worker not paired or integration not configured)"},
                                {"integration_id", integrationID}});
  }
  std::string entity = req.queryParam("entity");
  if (entity.empty()) entity = "empresa";
  auto source = imagesource::Selector(cfg->NorvixImagePath, cfg->NorvixImageURL, cfg->DatabaseName);
  json out{{"guid", guid},
           {"entity", entity},
           {"integration_id", integrationID},
           {"worker_id", cfg->WorkerID},
           {"database_name", cfg->DatabaseName},
           {"norvix_image_path", cfg->NorvixImagePath},
           {"norvix_image_url", cfg->NorvixImageURL},
           {"api_base_url", cfg->APIBaseURL},
           {"source", source->Name()}};
  // Leaves before the clock starts, so an idle answer has no "duration_ms".
  if (source->Name() == "idle") {
    out["status"] = "idle";
    out["message"] = "nem norvix_image_path nem norvix_image_url configurados (ou path inacessível)";
    return Response::json(200, out);
  }
  const auto start = std::chrono::steady_clock::now();
  auto image = source->Fetch(entity, guid, {});
  // Set before the outcome is looked at, so a failed fetch reports its time too; the cast drops
  // fractions, 1.9 ms becoming 1.
  out["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!image) {
    out["status"] = "error";
    out["error"] = image.error().message;
    out["category"] = image.error().is(imagesource::kErrImageNotFound)       ? "not_found"
                      : image.error().is(imagesource::kErrSourceUnavailable) ? "source_unavailable"
                                                                             : "other";
    return Response::json(200, out);
  }
  out["status"] = "ok";
  out["content_type"] = image->contentType;
  // The picture itself is dropped here; the caller gets its size and type.
  out["bytes"] = image->bytes.size();
  return Response::json(200, out);
}

}  // namespace

void registerImageUploadRoutes(http::Router& router, ImageUploadRoutesDeps deps) {
  auto d = std::make_shared<ImageUploadRoutesDeps>(std::move(deps));
  router.get("/api/v1/image-uploads/stats", [d](Request&) {
    if (d->uploader == nullptr) return Response::error(503, "image uploader not initialized");
    auto stats = d->uploader->Stats();
    if (!stats) return Response::error(500, fmt::format("stats failed: {}", stats.error()));
    return Response::json(200, *stats);
  });
  router.get("/api/v1/image-uploads/probe/:guid", [d](Request& req) { return probe(*d, req); });
  router.post("/api/v1/image-uploads/retry", [d](Request& req) {
    // Both filters reach requeue() as they came and are echoed in the answer, so the caller can
    // see what the count refers to.
    const std::string entity = req.queryParam("entity");
    const std::string status = req.queryParam("status");
    auto n = d->pictures.requeue(entity, status);
    if (!n) return Response::error(500, fmt::format("retry failed: {}", n.error()));
    return Response::json(200, {{"requeued", *n},
                                {"entity_filter", entity},
                                {"status_filter", status},
                                {"next_tick_in", "≤ 30s"}});
  });
}

}  // namespace livanto::admin

#pragma once
// The picture queue's routes under /api/v1:
//   GET  /image-uploads/stats         the queue's counts by status
//   GET  /image-uploads/probe/:guid   one timed fetch of a picture through the
//                                      source its integration's settings select
//                                      (?entity, default "empresa"; ?integration_id,
//                                      default the guid's job); nothing is posted, no
//                                      row changes, the worker key is not answered
//   POST /image-uploads/retry         stopped and retrying jobs back to pending
//                                      (?entity, ?status)
// Every handler blocks on SQLite or a picture source, so they run on the
// listener's worker pool; they keep no state.
#include "admin/http.h"
#include "upload/image_upload_config.h"

namespace livanto {
class ImageUploader;
class PictureQueue;
}  // namespace livanto

namespace livanto::admin {

struct ImageUploadRoutesDeps {
  // Null when the agent runs without one: the stats answer 503.
  ImageUploader* uploader = nullptr;
  PictureQueue& pictures;
  ImageUploadResolver resolver;
};

void registerImageUploadRoutes(http::Router& router, ImageUploadRoutesDeps deps);

}  // namespace livanto::admin

#pragma once
// Calling an admin route table directly, as the listener hands it a request: a
// method, a target whose query is decoded, and a body sent as JSON when given.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/http.h"

namespace livanto::testing {

struct RouteReply {
  int status = 0;
  std::string body;
  // The body as JSON; null for an empty body.
  nlohmann::json parsed() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }
};

inline http::Request routeRequest(std::string method, const std::string& target, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = http::parseQuery(target.substr(q + 1));
  req.body = std::move(body);
  if (!req.body.empty()) req.headers["Content-Type"] = "application/json";
  return req;
}

inline RouteReply callRoute(const http::Router& router, http::Request req) {
  auto res = router.dispatch(req);
  return {res.status, std::move(res.body)};
}

inline RouteReply callRoute(const http::Router& router, std::string method, const std::string& target,
                            std::string body = "") {
  return callRoute(router, routeRequest(std::move(method), target, std::move(body)));
}

}  // namespace livanto::testing

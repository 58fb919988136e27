#pragma once
// The ERP's user groups (`grupo_usuario`) as the mobile product's groups and rights,
// both read whole at every call and deduped by checksum ("INSERT"):
//   queueInitialLoadMobileUserGroups   one `mobile_user_groups` record per group
//                                      (code, name, active);
//   queueInitialLoadMobilePermissions  one `mobile_permissions` record per group
//                                      that has a code and a name, listing which of
//                                      the six carried ERP routines it is granted.
// The permissions reader reads both ERP results to their end before it takes the
// local store, and fails the whole call when any row of either cannot be read: a
// group sent with part of its rights would revoke the rest at the central service.

#include <string>
#include <string_view>

#include "base/constant_table.h"
#include "capture/reader_frame.h"

namespace livanto {

// The ERP routine objects that carry over (compared exactly) and their mobile codes.
extern const CodeTable<std::string_view> mobilePermissionCodes;

Result<> queueInitialLoadMobileUserGroups(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadMobilePermissions(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);


std::string mobileUserGroupsQuery();

}  // namespace livanto

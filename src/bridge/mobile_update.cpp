#include "bridge/mobile_update.hpp"

namespace korv::bridge {

Result<Json> publish_mobile_update(const std::string&) {
  // "C:\KorvMobile" names a drive's folder; here it would be a name below
  // the working folder, which may be anyone's: npx there would run their
  // project's scripts and settings as this user. The place is absent here.
  return fail("KorvMobile directory not found at {}", kMobileProjectFolder);
}

}  // namespace korv::bridge

#include "core/http.h"

#include <httplib.h>

namespace folvane {

std::string Request::queryValue(const std::string& key) const {
  return http.get_param_value(key);
}

}  // namespace folvane

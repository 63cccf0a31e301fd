#pragma once
// The generated application context: the identity and package facts handed to
// the shell when it is built.
#include <string>
#include <vector>

#include "base/config.hpp"

namespace qv::config {

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string start_url;  // parsed and re-serialised
  std::vector<std::string> bundle_icons;
  std::string plugin_config_json;  // {"deep-link":{"mobile":[{"appLink":false,"scheme":["quolvat"]}]}}
  SemVer package_version;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
};

// Builds the context from the constants; aborts when a constant does not parse.
GeneratedContext build_generated_context();

}  // namespace qv::config

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace config {

// Parses an environment file in the common dotenv form. Returns the
// assignments in file order.
common::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Reads and parses `path`, then sets every variable that the process
// environment does not already hold.
common::Result<void> LoadDotenv(const std::string& path);

}  // namespace config

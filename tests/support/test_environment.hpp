#pragma once
// The environment a test hands the bridge or an area: the running system's disk and clock, and
// no folder opener or credential store, unless the test puts its own in.
#include <chrono>
#include <memory>

#include "platform/environment.hpp"
#include "platform/file_system.hpp"

namespace mirelune::testing {

inline Environment system_disk_environment() {
  return Environment{.files = system_file_system(),
                     .now = [] { return std::chrono::system_clock::now(); },
                     .folder_opener = nullptr,
                     .credentials = nullptr,
                     .http = nullptr};
}

// The running system's file system, for the helpers that take one.
inline FileSystem& disk() {
  return *system_file_system();
}

}  // namespace mirelune::testing

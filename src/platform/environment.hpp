#pragma once
// Everything the program asks of the system it runs on, made once by the process entry and
// handed down through the constructors: nothing below the entry fetches a system object, so a
// test can run any part on a file system in memory, a fault-injecting one, a fixed clock or a
// recording folder opener.
#include <chrono>
#include <functional>
#include <memory>

namespace mirelune {

class CredentialStore;
class FileSystem;
class FolderOpener;
class HttpClient;

// This machine's wall clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Environment {
  // Every listing, folder creation and file read or write, photos included. Never null.
  std::shared_ptr<FileSystem> files;
  WallClock now;
  // The desktop's file manager, for open_folder; null where there is none.
  std::shared_ptr<FolderOpener> folder_opener;
  // The system's secret store; null: a sign-in lasts for this run only.
  std::shared_ptr<CredentialStore> credentials;
  // libcurl or WinHTTP, for every request to the backend; null: the account client makes one.
  std::shared_ptr<const HttpClient> http;
};

}  // namespace mirelune

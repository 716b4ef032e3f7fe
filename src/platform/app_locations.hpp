#pragma once
// Where the running program and its user live, as UTF-8 paths.
#include <optional>
#include <string>

namespace mirelune {

// Folder of the running executable; the current folder when the system cannot tell.
std::string executable_dir();
// The user's home folder; empty when unknown.
std::string home_dir();
// An environment variable's value; nothing when it is not set.
std::optional<std::string> environment_value(const char* name);
// The folder the settings folder goes in: $APPDATA when set; on Windows otherwise the roaming
// application-data folder (what APPDATA names in a normal session). Nothing when neither is known.
std::optional<std::string> appdata_dir();
// The folder of the files shipped with an installed program that keeps them apart from its
// executable (share/mirelune beside lib/mirelune); nothing when a ui folder lies beside the
// executable (a build folder) or the installed one is missing.
std::optional<std::string> installed_resource_dir(const std::string& exe_dir);
// Whether the program runs from a folder the system owns (installed by a package or installer):
// files written there would be shared by every user and outlive the program's removal.
bool is_system_program_dir(const std::string& exe_dir);

}  // namespace mirelune

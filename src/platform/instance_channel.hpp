#pragma once
// What a later start and the first copy say to each other over their local channel (a Unix
// socket, on Windows a named pipe): the later start sends the request line, the first copy
// answers with its hand-over text on one line.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace mirelune::instance_channel {

inline constexpr std::string_view kRequest = "mirelune?";
// For each side to send or take its line: a peer that stalls is given up on.
inline constexpr std::chrono::seconds kLineTime{5};
// A longer line is not ours.
inline constexpr std::size_t kMaxLine = 4096;

}  // namespace mirelune::instance_channel

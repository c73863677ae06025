#pragma once

#include <string_view>

namespace roridud::DevicePaths {

// Whether the text names a place on this device: a file URL, a drive letter, or a path under one of the
// directories where a Linux system keeps its users' and mounted files (/home, /root, /mnt, /media, /run, /tmp,
// /var) or another system kept them (/Users, /Volumes, /private). Such a path begins a word (the text's start,
// after white space, a quote, "=", "(" or ":"): inside a word the same letters are prose ("walk/run/swim daily",
// "work/home/office"). The one rule of a personal path for every text that leaves the machine: synced text
// with one is refused, and personal context with one stays.
// Threading: pure; any thread.
[[nodiscard]] bool mentionedIn(std::string_view text);

}  // namespace roridud::DevicePaths

// The NT device behind a drive letter (what QueryDosDevice answers for "C:"),
// so that kernel paths such as \Device\HarddiskVolume3\Windows\notepad.exe
// can be shown as C:\Windows\notepad.exe.
//
// Linux has no drive letters and its paths carry no NT device prefix: here
// every letter answers none, so paths pass through unchanged, unless a test
// installs a table of devices.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quarnel::os {

// The first device name behind `letter` followed by a colon ('A' to 'Z');
// none when the letter maps to nothing.
std::optional<std::string> query_dos_device(char letter);

// Tests: answer from this table (letter to device name); none restores the
// system's answer.
void set_dos_devices_for_testing(std::optional<std::map<char, std::string>> table);

}  // namespace quarnel::os

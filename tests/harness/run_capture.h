// Runs a shell command and returns what it wrote to standard output (empty when it could not
// be started). For the tests that drive X clients and tools (xdotool, xprop, xclip, wmctrl).
#pragma once

#include <stdio.h>

#include <string>

inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Collects what the program's log writes while it lives, for checking the texts of the
// assertion family and of other log lines. Uses the process logger (made on first use) and
// gives the log its own writer back at the end.
#pragma once

#include <string>

#include "tarnel/src/halvo_log.h"

inline std::string& log_capture_text() {
    static std::string text;
    return text;
}

inline void log_capture_writer(String, String text) { log_capture_text().append((const char*)text.data, text.size); }

struct LogCapture {
    LogCapture() {
        if (!g_log) {
            create_logger();
            g_logSystemId = log_add_group(g_log, STR("SYSTEM"), 4, 0xFFFFFFFF);
        }
        log_flush(g_log, true);  // what was logged before belongs to no capture
        log_set_writer(g_log, log_capture_writer);
        log_capture_text().clear();
    }
    ~LogCapture() {
        log_flush(g_log, true);
        log_set_writer(g_log, nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the capture began.
    std::string text() {
        log_flush(g_log, true);
        return log_capture_text();
    }
    // What was written since the last take, and start afresh.
    std::string take() {
        std::string out = text();
        log_capture_text().clear();
        return out;
    }
};

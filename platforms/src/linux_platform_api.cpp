// The Linux PlatformApi builder (see linux_platform_api.h).
#include "platforms/src/linux_platform_api.h"

#include <time.h>
#include <unistd.h>

#include "platforms/src/linux_files.h"
#include "platforms/src/linux_log_file.h"
#include "platforms/src/linux_process.h"
#include "platforms/src/linux_work_queue.h"
#include "tarnel/src/halvo_log.h"

// The monotonic clock is used so that wall-clock changes do not move it. Whole seconds become
// milliseconds and the nanoseconds are truncated, so tv_sec 5 with tv_nsec 2,999,999 gives 5002.
u64 linux_milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (u64)now.tv_sec * 1000 + (u64)now.tv_nsec / 1000000;
}

// localtime_r fills a struct owned by the caller, so calls from several threads do not share its
// result. tm_year counts from 1900 and tm_mon from 0, so both are offset before narrowing.
DateTime linux_local_time(void) {
    time_t now = time(0);
    struct tm local = {};
    localtime_r(&now, &local);
    DateTime result = {};
    result.year = HA_NARROW_U16(local.tm_year + 1900);
    result.month = HA_NARROW_U8(local.tm_mon + 1);
    result.day = HA_NARROW_U8(local.tm_mday);
    result.hour = HA_NARROW_U8(local.tm_hour);
    result.minute = HA_NARROW_U8(local.tm_min);
    result.second = HA_NARROW_U8(local.tm_sec);
    return result;
}

// The count is widened to useconds_t before it is multiplied by 1000 into microseconds.
void linux_sleep(u32 milliseconds) { usleep((useconds_t)milliseconds * 1000); }

// This fills only the function-pointer slots listed here and leaves the dialog slots as they are,
// so it can run before or after linux_discover_dialogs. logFileState lets the application report a
// failed log file.
void linux_fill_platform_api(PlatformApi* api) {
    api->allocateMemory = allocate_memory_block;
    api->freeMemory = free_memory_block;
    api->createCircularBuffer = create_circular_buffer;
    api->destroyCircularBuffer = destroy_circular_buffer;
    api->filePosition = linux_file_position;
    api->fileSeek = linux_file_seek;
    api->fileSize = linux_file_size;
    api->readEntireFile = linux_read_entire_file;
    api->writeEntireFile = linux_write_entire_file;
    api->beginFileMatch = linux_begin_file_match;
    api->endFileMatch = linux_end_file_match;
    api->openNextMatchedFile = linux_open_next_matched_file;
    api->listDirectory = linux_list_directory;
    api->openFile = linux_open_file;
    api->closeFile = linux_close_file;
    api->readFromFile = linux_read_from_file;
    api->writeToFile = linux_write_to_file;
    api->removeFile = linux_remove_file;
    api->makeDirectory = linux_make_directory;
    api->directoryExists = linux_directory_exists;
    api->addWork = linux_add_work;
    api->completeAllWork = linux_complete_all_work;
    api->createThread = linux_create_thread;
    api->createWorkQueue = linux_create_low_priority_queue;
    api->sleep = linux_sleep;
    api->localTime = linux_local_time;
    api->milliseconds = linux_milliseconds;
    api->openWithDefaultApplication = linux_open_with_default_application;
    api->logFileState = linux_log_file_state;
    api->pathSeparator = STR("/");
}

// All seven dialog slots are cleared first, so when neither tool is found they are null rather
// than left over from an earlier fill.
const char* linux_discover_dialogs(PlatformApi* api) {
    api->openFileDialog = 0;
    api->openFilesDialog = 0;
    api->chooseDirectoryDialog = 0;
    api->saveFileDialog = 0;
    api->beginFileDialog = 0;
    api->pollFileDialog = 0;
    api->endFileDialog = 0;

    // The log line depends on path being non-empty, not on found.
    char path[DIALOG_TOOL_OUTPUT_SIZE];
    bool found = find_dialog_tool("zenity", path);
    if (path[0]) LOG_INFO(g_logSystemId, "Zenity found at %s", path);
    // Zenity wins when both tools exist. Both families share the poll and end functions, and only
    // their blocking and begin calls differ.
    if (found) {
        api->openFileDialog = zenity_open_file_dialog;
        api->openFilesDialog = zenity_open_files_dialog;
        api->chooseDirectoryDialog = zenity_choose_directory_dialog;
        api->saveFileDialog = zenity_save_file_dialog;
        api->beginFileDialog = zenity_begin_open_file_dialog;
        api->pollFileDialog = linux_poll_file_dialog;
        api->endFileDialog = linux_end_file_dialog;
        return "zenity";
    }
    found = find_dialog_tool("kdialog", path);
    if (path[0]) LOG_INFO(g_logSystemId, "KDialog found at %s", path);
    if (found) {
        api->openFileDialog = kdialog_open_file_dialog;
        api->openFilesDialog = kdialog_open_files_dialog;
        api->chooseDirectoryDialog = kdialog_choose_directory_dialog;
        api->saveFileDialog = kdialog_save_file_dialog;
        api->beginFileDialog = kdialog_begin_open_file_dialog;
        api->pollFileDialog = linux_poll_file_dialog;
        api->endFileDialog = linux_end_file_dialog;
        return "kdialog";
    }
    // When nothing is found, every dialog slot stays null, which callers can test before offering
    // a dialog.
    return 0;
}

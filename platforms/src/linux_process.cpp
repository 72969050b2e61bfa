// Child processes and native file dialogs (see linux_process.h for the contract).
//
// Sections (grep for the tag):
//   @spawn      pipes, vfork/execvp, start errors
//   @wait       waiting while reading the child's output
//   @arguments  the zenity and kdialog argument lists and filters
//   @dialogs    running a dialog and turning its output into entries
//   @running    the open-file chooser polled each frame instead of waited for
//   @tools      open with default application, finding a dialog tool
#include "platforms/src/linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnel/src/halvo_log.h"

// ---------------------------------------------------------------- @spawn

// A close-on-exec pipe whose ends stay clear of the standard descriptors, so the child's
// dup2 onto 0, 1 and 2 never overwrites another pipe end.
static bool make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; i++) {
        if (ends[i] > 2) continue;
        int raised = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        close(ends[i]);
        ends[i] = raised;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
        return false;
    }
    return true;
}

static void close_if_open(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

static void close_pipes(int pipes[][2], u32 count) {
    for (u32 i = 0; i < count; i++) {
        close_if_open(&pipes[i][0]);
        close_if_open(&pipes[i][1]);
    }
}

void spawn_child_process(ChildProcess* out, const char* workingDirectory, const char* program,
                         u32 argumentCount, const char* const* arguments) {
    *out = ChildProcess{0, 0, -1, -1, -1};
    if (argumentCount > CHILD_MAX_ARGUMENTS) {
        out->startError = E2BIG;
        return;
    }
    char* argv[CHILD_MAX_ARGUMENTS + 2];
    argv[0] = (char*)program;
    for (u32 i = 0; i < argumentCount; i++) argv[i + 1] = (char*)arguments[i];
    argv[argumentCount + 1] = 0;

    static const char* const pipeMessages[] = {
        "Couldn't open pipe for child input",
        "Couldn't open pipe for child output",
        "Couldn't open pipe for child errors",
    };
    // input, output, error, and a fourth that carries a start error back from the child.
    int pipes[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    for (u32 i = 0; i < 4; i++) {
        if (!make_pipe(pipes[i])) {
            out->startError = (u32)errno;
            if (i < 3) LOG_ERROR(HALVO_LOG_GLOBAL_ID, "%s", pipeMessages[i]);
            close_pipes(pipes, i);
            return;
        }
    }

    pid_t pid = vfork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec. An ignored SIGPIPE and a blocked mask
        // survive exec; the tool gets the defaults the parent chose to give up. Caught signals go
        // back to the default first, so no parent handler runs on the shared memory before exec.
        struct sigaction standard = {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        for (int signal = 1; signal < NSIG; signal++) {
            struct sigaction current;
            if (sigaction(signal, nullptr, &current) != 0) continue;
            if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
                sigaction(signal, &standard, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int error = 0;
        if (dup2(pipes[0][0], 0) < 0 || dup2(pipes[1][1], 1) < 0 || dup2(pipes[2][1], 2) < 0) error = errno;
        for (u32 i = 0; i < 3; i++) {
            close(pipes[i][0]);
            close(pipes[i][1]);
        }
        if (!error && chdir(workingDirectory) != 0) error = errno;
        if (!error) {
            execvp(program, argv);
            error = errno;
        }
        ssize_t ignored = write(pipes[3][1], &error, sizeof(error));
        (void)ignored;
        _exit(error);
    }
    if (pid < 0) {
        out->startError = (u32)errno;
        LOG_ERROR(HALVO_LOG_GLOBAL_ID, "Couldn't start the child process %s", program);
        close_pipes(pipes, 4);
        return;
    }

    close_if_open(&pipes[0][0]);
    close_if_open(&pipes[1][1]);
    close_if_open(&pipes[2][1]);
    close_if_open(&pipes[3][1]);
    // End of file here means the exec succeeded (the close-on-exec end went away).
    int error = 0;
    ssize_t count;
    do {
        count = read(pipes[3][0], &error, sizeof(error));
    } while (count < 0 && errno == EINTR);
    close_if_open(&pipes[3][0]);

    out->pid = pid;
    out->startError = count == (ssize_t)sizeof(error) ? (u32)error : 0;
    out->inputWrite = pipes[0][1];
    out->outputRead = pipes[1][0];
    out->errorRead = pipes[2][0];
}

void close_child_process(ChildProcess* child) {
    int* descriptors[] = {&child->inputWrite, &child->outputRead, &child->errorRead};
    for (int* descriptor : descriptors) close_if_open(descriptor);
}

// ---------------------------------------------------------------- @wait

struct OutputSink {
    Buffer buffer;
    u64 size;
    bool overflow;
};

// Reads what is available now; false once the pipe reached its end or failed.
static bool drain_pipe(int descriptor, OutputSink* sink) {
    u8 scratch[4096];
    for (;;) {
        u8* destination = scratch;
        u64 room = sizeof(scratch);
        if (sink && sink->size < sink->buffer.size) {
            destination = sink->buffer.data + sink->size;
            room = sink->buffer.size - sink->size;
        }
        ssize_t count = read(descriptor, destination, room);
        if (count > 0) {
            if (!sink) continue;
            if (destination == scratch) {
                sink->overflow = true;
            } else {
                sink->size += (u64)count;
            }
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

ChildResult wait_for_child(ChildProcess* child, Buffer output) {
    ChildResult result = {};
    if (child->pid <= 0) return result;
    OutputSink sink = {output, 0, false};
    int descriptors[2] = {child->outputRead, child->errorRead};
    OutputSink* sinks[2] = {&sink, 0};
    bool open[2];
    for (int i = 0; i < 2; i++) {
        open[i] = descriptors[i] >= 0;
        if (open[i]) fcntl(descriptors[i], F_SETFL, fcntl(descriptors[i], F_GETFL) | O_NONBLOCK);
    }

    int status = 0;
    bool reaped = false;
    while (!reaped) {
        pid_t waited = waitpid(child->pid, &status, open[0] || open[1] ? WNOHANG : 0);
        if (waited == child->pid) {
            reaped = true;
            break;
        }
        if (waited < 0 && errno != EINTR) break;
        if (!open[0] && !open[1]) continue;

        struct pollfd polled[2];
        int slots[2];
        int polledCount = 0;
        for (int i = 0; i < 2; i++) {
            if (!open[i]) continue;
            polled[polledCount] = {descriptors[i], POLLIN, 0};
            slots[polledCount++] = i;
        }
        // The time-out bounds how late an exit is noticed while the child keeps its pipes open.
        if (poll(polled, (nfds_t)polledCount, 10) <= 0) continue;
        for (int p = 0; p < polledCount; p++) {
            if (polled[p].revents) open[slots[p]] = drain_pipe(polled[p].fd, sinks[slots[p]]);
        }
    }
    // Whatever the child wrote before it ended is still in the pipe; descendants that keep the
    // pipe open are not waited for.
    if (open[0]) drain_pipe(descriptors[0], &sink);

    result.exited = reaped && WIFEXITED(status);
    result.status = result.exited ? (u32)WEXITSTATUS(status) : 0;
    result.outputSize = sink.size;
    result.outputOverflow = sink.overflow;
    return result;
}

// ---------------------------------------------------------------- @arguments

static const char* const DIALOG_TITLES[] = {
    "--title=Halvo Audio File Selection",
    "--title=Halvo Audio Files Selection",
    "--title=Halvo Audio Directory Selection",
    "--title=Halvo Audio File Selection",
};

static bool add_argument(ArgumentList* list, const char* value) {
    if (list->count >= CHILD_MAX_ARGUMENTS) return false;
    list->values[list->count++] = value;
    return true;
}

// A bounded text being built byte by byte.
struct TextBuilder {
    u8 bytes[DIALOG_PATTERN_CAPACITY];
    u32 size;
    bool overflow;
};

static void builder_append(TextBuilder* builder, const char* text, u32 length) {
    if (builder->size + length >= DIALOG_PATTERN_CAPACITY) {
        builder->overflow = true;
        return;
    }
    memcpy(builder->bytes + builder->size, text, length);
    builder->size += length;
}

static String builder_string(TextBuilder* builder) { return make_string(builder->size, builder->bytes); }

// A word of the filter that holds a '*' is a whole name pattern ("kr2_upgrade_*.bin") and
// is used as it stands; any other word is an extension and becomes "*.word".
static bool word_is_pattern(String filter, u32 start) {
    for (u32 i = start; i < filter.size && filter.data[i] != ',' && filter.data[i] != ';'; i++) {
        if (filter.data[i] == '*') return true;
    }
    return false;
}

static void begin_word(TextBuilder* builder, String filter, u32 start) {
    if (!word_is_pattern(filter, start)) builder_append(builder, "*.", 2);
}

// One "--file-filter=" per group ("*.bin *.hex"), then "--file-filter=*".
static bool zenity_filter_arguments(MemoryArena* arena, String filter, ArgumentList* list) {
    if (filter.size == 0) return true;
    TextBuilder* pattern = arena_push_struct<TextBuilder>(arena, ArenaFlag_NoClear);
    pattern->size = 0;
    pattern->overflow = false;
    begin_word(pattern, filter, 0);
    for (u32 i = 0; i < filter.size; i++) {
        u8 c = filter.data[i];
        if (c == ',') {
            builder_append(pattern, " ", 1);
            begin_word(pattern, filter, i + 1);
        } else if (c == ';') {
            if (pattern->overflow) return false;
            if (!add_argument(list, arena_format_cstr(arena, "--file-filter=%S", builder_string(pattern)))) return false;
            pattern->size = 0;
            begin_word(pattern, filter, i + 1);
        } else {
            builder_append(pattern, (const char*)&c, 1);
        }
    }
    if (pattern->overflow) return false;
    if (!add_argument(list, arena_format_cstr(arena, "--file-filter=%S", builder_string(pattern)))) return false;
    return add_argument(list, "--file-filter=*");
}

// One "description (patterns)" entry, "bin, hex, txt (*.bin *.hex *.txt)", and after a line
// feed the alternative "All files (*)", so the filter never hides a file for good.
static bool kdialog_filter_argument(MemoryArena* arena, String filter, ArgumentList* list) {
    if (filter.size == 0) return true;
    TextBuilder* description = arena_push_struct<TextBuilder>(arena, ArenaFlag_NoClear);
    TextBuilder* patterns = arena_push_struct<TextBuilder>(arena, ArenaFlag_NoClear);
    *description = {};
    *patterns = {};
    begin_word(patterns, filter, 0);
    for (u32 i = 0; i < filter.size; i++) {
        u8 c = filter.data[i];
        if (c == ',' || c == ';') {
            builder_append(description, ", ", 2);
            builder_append(patterns, " ", 1);
            if (i + 1 < filter.size) begin_word(patterns, filter, i + 1);
        } else {
            builder_append(description, (const char*)&c, 1);
            builder_append(patterns, (const char*)&c, 1);
        }
    }
    if (description->overflow || patterns->overflow) return false;
    return add_argument(list, arena_format_cstr(arena, "%S (%S)\nAll files (*)", builder_string(description),
                                                builder_string(patterns)));
}

bool zenity_dialog_arguments(MemoryArena* arena, u32 kind, String filter, ArgumentList* out) {
    out->count = 0;
    add_argument(out, "--file-selection");
    add_argument(out, DIALOG_TITLES[kind & 3]);
    switch (kind) {
    case DialogKind_OpenFile:
        return zenity_filter_arguments(arena, filter, out);
    case DialogKind_OpenFiles:
        add_argument(out, "--multiple");
        add_argument(out, "--separator=;");
        return zenity_filter_arguments(arena, filter, out);
    case DialogKind_ChooseDirectory:
        return add_argument(out, "--directory");
    case DialogKind_SaveFile:
        add_argument(out, "--save");
        add_argument(out, "--confirm-overwrite");
        return zenity_filter_arguments(arena, filter, out);
    }
    return false;
}

bool kdialog_dialog_arguments(MemoryArena* arena, u32 kind, String filter, ArgumentList* out) {
    out->count = 0;
    switch (kind) {
    case DialogKind_OpenFile:
        add_argument(out, "--getopenfilename");
        break;
    case DialogKind_OpenFiles:
        add_argument(out, "--getopenfilename");
        add_argument(out, "--multiple");
        add_argument(out, "--separate-output");
        break;
    case DialogKind_ChooseDirectory:
        add_argument(out, "--getexistingdirectory");
        return add_argument(out, DIALOG_TITLES[kind]);
    case DialogKind_SaveFile:
        add_argument(out, "--getsavefilename");
        break;
    default:
        return false;
    }
    add_argument(out, DIALOG_TITLES[kind]);
    add_argument(out, ".");  // the start directory, which is the child's working directory
    return kdialog_filter_argument(arena, filter, out);
}

// ---------------------------------------------------------------- @dialogs

enum DialogTool : u32 {
    DialogTool_Zenity,
    DialogTool_Kdialog,
};

// The zenity functions cut the start directory to 1023 bytes on a character boundary; an
// empty one means the current directory, where chdir("") would fail.
static const char* dialog_working_directory(u32 tool, u32 startLength, const char* startDirectory,
                                            char* copy) {
    if (!startDirectory || startLength == 0 || startDirectory[0] == 0) return ".";
    if (tool == DialogTool_Kdialog) return startDirectory;
    u32 length = utf8_cut_length(make_string(startLength, startDirectory), DIALOG_START_DIRECTORY_SIZE - 1);
    memcpy(copy, startDirectory, length);
    copy[length] = 0;
    return copy;
}

// How an ended tool answered. Both tools exit 1 when the user cancels; any other failure
// status (zenity's 255 on an error of its own, a crash, a tool that could not start) is an
// error, for which the caller has a fallback, not a cancel. More output than the buffer
// holds would be a cut path, which names another file.
static u32 dialog_result(const ChildProcess* child, ChildResult ended, u64 outputCapacity) {
    if (child->pid == 0 || child->startError || !ended.exited) return DialogResult_Error;
    if (ended.status == DIALOG_CANCEL_STATUS) return DialogResult_Cancelled;
    if (ended.status != 0) return DialogResult_Error;
    if (ended.outputSize < 1 || ended.outputOverflow || ended.outputSize >= outputCapacity) return DialogResult_Error;
    return DialogResult_Chosen;
}

// The tool's arguments in the arena. GTK's chooser ignores its working directory, so zenity
// is also told the start folder the way it takes one: a file name ending in a slash.
static bool dialog_arguments(MemoryArena* arena, u32 tool, u32 kind, String filter, const char* workingDirectory,
                             ArgumentList* arguments) {
    bool built = tool == DialogTool_Zenity ? zenity_dialog_arguments(arena, kind, filter, arguments)
                                           : kdialog_dialog_arguments(arena, kind, filter, arguments);
    if (!built || tool != DialogTool_Zenity || strcmp(workingDirectory, ".") == 0) return built;
    u32 length = (u32)strlen(workingDirectory);
    bool slash = length > 0 && workingDirectory[length - 1] == '/';
    return add_argument(arguments, arena_format_cstr(arena, "--filename=%s%s", workingDirectory, slash ? "" : "/"));
}

// Builds the arguments in a temporary region of scratch, runs the tool and collects its
// output into output. DialogResult_Chosen means output holds at least one byte.
static u32 run_dialog(MemoryArena* scratch, u32 tool, u32 kind, String filter, const char* workingDirectory,
                      Buffer output, u64* outputSize) {
    TemporaryMemory temporary = arena_begin_temporary(scratch);
    ArgumentList arguments;
    bool built = dialog_arguments(scratch, tool, kind, filter, workingDirectory, &arguments);
    u32 result = DialogResult_Error;
    if (built) {
        ChildProcess child;
        const char* program = tool == DialogTool_Zenity ? "zenity" : "kdialog";
        spawn_child_process(&child, workingDirectory, program, arguments.count, arguments.values);
        ChildResult ended = wait_for_child(&child, output);
        close_child_process(&child);
        result = dialog_result(&child, ended, output.size);
        if (result == DialogResult_Chosen) *outputSize = ended.outputSize;
    }
    arena_end_temporary(temporary);
    return result;
}

static u64 without_final_line_feed(const u8* text, u64 size) {
    return size > 0 && text[size - 1] == '\n' ? size - 1 : size;
}

static String push_path_copy(MemoryArena* arena, const u8* text, u64 size) {
    u8* copy = arena_push_size(arena, size + 1, ARENA_ALIGN(1) | ArenaFlag_NoClear);
    memcpy(copy, text, size);
    copy[size] = 0;
    return make_string((u32)size, copy);
}

// The chosen path as an entry. A relative answer names a file in the folder the tool ran in,
// not in this program's working directory. Every byte is kept, NUL bytes and all: the
// caller refuses what it cannot use, while a path cut short would name another file.
static DirectoryEntry* chosen_entry(MemoryArena* arena, u32 kind, const char* workingDirectory, const u8* output,
                                    u64 size) {
    size = without_final_line_feed(output, size);
    DirectoryEntry* entry = arena_push_struct<DirectoryEntry>(arena);
    entry->kind = kind == DialogKind_ChooseDirectory ? DirectoryEntryKind_Directory : DirectoryEntryKind_File;
    bool relative = size > 0 && output[0] != '/' && strcmp(workingDirectory, ".") != 0;
    if (!relative) {
        entry->name = push_path_copy(arena, output, size);
        return entry;
    }
    u64 folder = strlen(workingDirectory);
    bool slash = folder > 0 && workingDirectory[folder - 1] == '/';
    u64 total = folder + (slash ? 0 : 1) + size;
    u8* joined = arena_push_size(arena, total + 1, ARENA_ALIGN(1) | ArenaFlag_NoClear);
    memcpy(joined, workingDirectory, folder);
    if (!slash) joined[folder] = '/';
    memcpy(joined + total - size, output, size);
    joined[total] = 0;
    entry->name = make_string((u32)total, joined);
    return entry;
}

static u32 single_choice_dialog(MemoryArena* arena, u32 tool, u32 kind, u32 filterLength, const char* filter,
                                u32 startLength, const char* startDirectory, DirectoryEntry** out) {
    char startCopy[DIALOG_START_DIRECTORY_SIZE];
    const char* workingDirectory = dialog_working_directory(tool, startLength, startDirectory, startCopy);
    // One byte more than a path may take, so output that does not fit is recognised.
    u8 output[DIALOG_SINGLE_OUTPUT_SIZE + 1];
    u64 size = 0;
    String filterText = make_string(filter ? filterLength : 0, filter);
    u32 result = run_dialog(arena, tool, kind, filterText, workingDirectory, BUFFER(output), &size);
    if (result != DialogResult_Chosen) return result;
    *out = chosen_entry(arena, kind, workingDirectory, output, size);
    return DialogResult_Chosen;
}

static u32 multiple_choice_dialog(MemoryArena* arena, u32 tool, u32 filterLength, const char* filter,
                                  u32 startLength, const char* startDirectory, DirectoryListing** out) {
    char startCopy[DIALOG_START_DIRECTORY_SIZE];
    const char* workingDirectory = dialog_working_directory(tool, startLength, startDirectory, startCopy);
    MemoryArena scratch = {};
    u8* output = arena_push_size(&scratch, DIALOG_MULTIPLE_OUTPUT_SIZE, ARENA_ALIGN(8));
    u64 size = 0;
    String filterText = make_string(filter ? filterLength : 0, filter);
    u32 result = run_dialog(&scratch, tool, DialogKind_OpenFiles, filterText, workingDirectory,
                            make_buffer((u32)DIALOG_MULTIPLE_OUTPUT_SIZE, output), &size);
    if (result == DialogResult_Chosen) {
        u8 separator = tool == DialogTool_Zenity ? ';' : '\n';
        size = without_final_line_feed(output, size);
        u32 count = 1;
        for (u64 i = 0; i < size; i++) count += output[i] == separator;

        DirectoryListing* listing = arena_push_struct<DirectoryListing>(arena);
        listing->status = FileResult_None;
        listing->entryCount = count;
        listing->entries = arena_push_array<DirectoryEntry>(arena, count);
        u32 index = 0;
        u64 start = 0;
        for (u64 i = 0; i <= size; i++) {
            if (i < size && output[i] != separator) continue;
            // A final empty piece (output ending in a separator) keeps its zeroed entry.
            if (i > start || i < size) {
                listing->entries[index].kind = DirectoryEntryKind_File;
                listing->entries[index].name = push_path_copy(arena, output + start, i - start);
            }
            index++;
            start = i + 1;
        }
        *out = listing;
    }
    arena_free(&scratch);
    return result;
}

u32 zenity_open_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                            const char* startDirectory, DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Zenity, DialogKind_OpenFile, filterLength, filter, startLength,
                                startDirectory, out);
}

u32 zenity_open_files_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryListing** out) {
    return multiple_choice_dialog(arena, DialogTool_Zenity, filterLength, filter, startLength, startDirectory, out);
}

u32 zenity_choose_directory_dialog(MemoryArena* arena, u32 startLength, const char* startDirectory,
                                   DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Zenity, DialogKind_ChooseDirectory, 0, 0, startLength,
                                startDirectory, out);
}

u32 zenity_save_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                            const char* startDirectory, DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Zenity, DialogKind_SaveFile, filterLength, filter, startLength,
                                startDirectory, out);
}

u32 kdialog_open_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Kdialog, DialogKind_OpenFile, filterLength, filter, startLength,
                                startDirectory, out);
}

u32 kdialog_open_files_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                              const char* startDirectory, DirectoryListing** out) {
    return multiple_choice_dialog(arena, DialogTool_Kdialog, filterLength, filter, startLength, startDirectory, out);
}

u32 kdialog_choose_directory_dialog(MemoryArena* arena, u32 startLength, const char* startDirectory,
                                    DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Kdialog, DialogKind_ChooseDirectory, 0, 0, startLength,
                                startDirectory, out);
}

u32 kdialog_save_file_dialog(MemoryArena* arena, u32 filterLength, const char* filter, u32 startLength,
                             const char* startDirectory, DirectoryEntry** out) {
    return single_choice_dialog(arena, DialogTool_Kdialog, DialogKind_SaveFile, filterLength, filter, startLength,
                                startDirectory, out);
}

// ---------------------------------------------------------------- @running
// The open-file chooser polled from the frame loop, so the window stays alive while it is open.

struct RunningDialog {
    ChildProcess child;                    // pid 0 when no chooser runs
    u32 kind;
    bool outputOpen, errorOpen;
    OutputSink sink;
    u8 output[DIALOG_SINGLE_OUTPUT_SIZE + 1];
    char workingDirectory[DIALOG_START_DIRECTORY_SIZE];
};

static RunningDialog g_runningDialog;

static u32 begin_open_file_dialog(u32 tool, u32 filterLength, const char* filter, u32 startLength,
                                  const char* startDirectory) {
    RunningDialog* d = &g_runningDialog;
    linux_end_file_dialog();
    char startCopy[DIALOG_START_DIRECTORY_SIZE];
    const char* directory = dialog_working_directory(tool, startLength, startDirectory, startCopy);
    u32 length = utf8_cut_length(string_from_cstr(directory), DIALOG_START_DIRECTORY_SIZE - 1);
    memcpy(d->workingDirectory, directory, length);
    d->workingDirectory[length] = 0;
    d->kind = DialogKind_OpenFile;
    d->sink = OutputSink{BUFFER(d->output), 0, false};

    MemoryArena scratch = {};
    ArgumentList arguments;
    String filterText = make_string(filter ? filterLength : 0, filter);
    bool built = dialog_arguments(&scratch, tool, DialogKind_OpenFile, filterText, d->workingDirectory, &arguments);
    if (built) {
        const char* program = tool == DialogTool_Zenity ? "zenity" : "kdialog";
        spawn_child_process(&d->child, d->workingDirectory, program, arguments.count, arguments.values);
    }
    arena_free(&scratch);
    if (!built || d->child.pid == 0 || d->child.startError) {
        // A child that could not change directory or execute has exited already.
        if (d->child.pid > 0) waitpid(d->child.pid, 0, 0);
        close_child_process(&d->child);
        d->child.pid = 0;
        return DialogResult_Error;
    }
    int descriptors[2] = {d->child.outputRead, d->child.errorRead};
    for (int descriptor : descriptors) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    d->outputOpen = d->errorOpen = true;
    return DialogResult_Running;
}

u32 zenity_begin_open_file_dialog(u32 filterLength, const char* filter, u32 startLength, const char* startDirectory) {
    return begin_open_file_dialog(DialogTool_Zenity, filterLength, filter, startLength, startDirectory);
}

u32 kdialog_begin_open_file_dialog(u32 filterLength, const char* filter, u32 startLength, const char* startDirectory) {
    return begin_open_file_dialog(DialogTool_Kdialog, filterLength, filter, startLength, startDirectory);
}

u32 linux_poll_file_dialog(MemoryArena* arena, DirectoryEntry** out) {
    RunningDialog* d = &g_runningDialog;
    if (d->child.pid <= 0) return DialogResult_Error;
    if (d->outputOpen) d->outputOpen = drain_pipe(d->child.outputRead, &d->sink);
    if (d->errorOpen) d->errorOpen = drain_pipe(d->child.errorRead, 0);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(d->child.pid, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0) return DialogResult_Running;

    // Whatever it wrote before it ended is still in the pipe.
    if (d->outputOpen) drain_pipe(d->child.outputRead, &d->sink);
    ChildResult ended = {};
    ended.exited = waited == d->child.pid && WIFEXITED(status);
    ended.status = ended.exited ? (u32)WEXITSTATUS(status) : 0;
    ended.outputSize = d->sink.size;
    ended.outputOverflow = d->sink.overflow;
    close_child_process(&d->child);
    u32 result = dialog_result(&d->child, ended, sizeof(d->output));
    d->child.pid = 0;
    if (result == DialogResult_Chosen) *out = chosen_entry(arena, d->kind, d->workingDirectory, d->output, ended.outputSize);
    return result;
}

void linux_end_file_dialog(void) {
    RunningDialog* d = &g_runningDialog;
    if (d->child.pid <= 0) return;
    kill(d->child.pid, SIGTERM);
    u64 waited = 0;
    while (waitpid(d->child.pid, 0, WNOHANG) == 0) {
        if (waited >= DIALOG_END_WAIT_MS) {
            kill(d->child.pid, SIGKILL);
            waitpid(d->child.pid, 0, 0);
            break;
        }
        usleep(10000);
        waited += 10;
    }
    close_child_process(&d->child);
    d->child.pid = 0;
}

// ---------------------------------------------------------------- @tools

bool linux_open_with_default_application(MemoryArena* arena, u32 pathLength, const char* path) {
    TemporaryMemory temporary = arena_begin_temporary(arena);
    String copy = push_path_copy(arena, (const u8*)path, path ? pathLength : 0);
    const char* arguments[] = {(const char*)copy.data};
    ChildProcess child;
    spawn_child_process(&child, ".", "open", 1, arguments);
    u8 discard[256];
    ChildResult ended = wait_for_child(&child, BUFFER(discard));
    arena_end_temporary(temporary);
    close_child_process(&child);
    return child.pid != 0 && !child.startError && ended.exited && ended.status == 0;
}

bool find_dialog_tool(const char* tool, char* path) {
    const char* arguments[] = {tool};
    ChildProcess child;
    spawn_child_process(&child, ".", "which", 1, arguments);
    ChildResult ended = wait_for_child(&child, make_buffer(DIALOG_TOOL_OUTPUT_SIZE, path));
    close_child_process(&child);
    bool accepted = child.pid != 0 && !child.startError && ended.exited && ended.status == 0 &&
                    ended.outputSize >= 1 && !ended.outputOverflow;
    u64 length = accepted ? without_final_line_feed((const u8*)path, ended.outputSize) : 0;
    if (!accepted || length >= DIALOG_TOOL_OUTPUT_SIZE) {
        path[0] = 0;
        return false;
    }
    path[length] = 0;
    return access(path, X_OK) == 0;
}

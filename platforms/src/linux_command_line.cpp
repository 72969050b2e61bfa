// Argument parsing of kr2-corvane. Options may come in any order; a value follows its option
// as the next argument or after '=' (--update=FILE).
#include "platforms/src/linux_command_line.h"

#include <string.h>

// The exit statuses listed here are not produced by this file: the parser below reports only
// ArgumentsResult values.
const char LINUX_USAGE_TEXT[] =
    "Usage: kr2-corvane [--verbose]\n"
    "       kr2-corvane --list [--verbose]\n"
    "       kr2-corvane --update FILE [--yes] [--device BUS:ADDRESS] [--verbose]\n"
    "       kr2-corvane --update FILE --all [--yes] [--verbose]\n"
    "       kr2-corvane --help | --version\n"
    "\n"
    "Updates the firmware of the Halvo Audio KR2. Without options it opens its window.\n"
    "\n"
    "  --list                 list every KR2 on the USB bus: bus address, mode, interface name\n"
    "  --update FILE          check the upgrade image FILE and download it to the KR2\n"
    "  --yes                  update without asking (needed when standard input is no terminal)\n"
    "  --device BUS:ADDRESS   the KR2 to update when several are present, as --list shows it\n"
    "  --all                  update every KR2 on the USB bus at once, each followed by its port\n"
    "                         path; a summary ends the run (exit 0 only when all succeeded)\n"
    "  --verbose              show the log's INFO lines\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit status: 0 updated (--list: a KR2 found), 1 the update failed or was declined,\n"
    "2 bad arguments or a rejected image, 3 no KR2 found, 4 the KR2 cannot be opened,\n"
    "5 another instance is running.\n";

// Accepts digits, one colon, digits, then the end of the text. "3:7" gives bus 3 and address 7.
// "3:", ":7", "3:7:1", " 3:7" and "+3:7" are all refused. Each part may have at most five digits,
// leading zeros included, and the bus must fit in 16 bits.
bool linux_parse_bus_address(const char* text, u16* busNumber, u16* deviceAddress) {
    u32 values[2] = {0, 0};
    u32 part = 0, digits = 0;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            values[part] = values[part] * 10 + (u32)(*p - '0');
            // The digit cap keeps values[part] from overflowing u32 before the 0xFFFF check.
            // "000003" has six digits, so it fails even though its value is 3.
            if (++digits > 5 || values[part] > 0xFFFF) return false;
        } else if (*p == ':' && part == 0 && digits > 0) {
            part = 1;
            digits = 0;
        } else if (*p == 0 && part == 1 && digits > 0) {
            break;
        } else {
            return false;
        }
    }
    // The outputs are written only once every check has passed, so a refused text leaves them
    // unchanged.
    if (values[1] > 255) return false;  // USB addresses are 7 bits; libusb gives a u8
    *busNumber = (u16)values[0];
    *deviceAddress = (u16)values[1];
    return true;
}

// The message is formatted into the caller's errorBuffer. The result is always
// ArgumentsResult_Error, so callers can return it directly.
static u32 fail(Buffer errorBuffer, String* error, const char* format, const char* argument) {
    *error = string_format(errorBuffer, format, argument);
    return ArgumentsResult_Error;
}

// "--name=value" or "--name value": the value, or null when there is none.
static const char* option_value(i32 argc, char** argv, i32* i, const char* equals) {
    // With '=', the value is the rest of the argument, which may be empty.
    if (equals) return equals + 1;
    if (*i + 1 >= argc) return nullptr;
    // Advancing *i makes the main loop skip the consumed argument. The next argument is taken even
    // if it looks like an option, so "--update --yes" takes "--yes" as the image path.
    return argv[++*i];
}

u32 linux_parse_arguments(i32 argc, char** argv, CommandLine* out, Buffer errorBuffer, String* error) {
    // Clearing out first means every field not set below is zero, whatever the result.
    memset(out, 0, sizeof(*out));
    *error = String{0, errorBuffer.data};
    bool help = false, version = false, list = false, update = false;
    const char* yesOption = nullptr;
    const char* deviceOption = nullptr;
    const char* allOption = nullptr;
    for (i32 i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Only arguments that begin with "--" are split at '='. "-y=1" keeps its whole text as its
        // name and is reported as an unknown option.
        const char* equals = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
        u32 nameLength = equals ? (u32)(equals - arg) : (u32)strlen(arg);
        String name = {nameLength, (u8*)arg};
        bool takesValue = strings_differ(name, "--update") == 0 || strings_differ(name, "--device") == 0;
        // For example, "--yes=1" fails with "option '--yes=1' takes no value".
        if (equals && !takesValue) return fail(errorBuffer, error, "option '%s' takes no value", arg);

        if (strings_differ(name, "--help") == 0 || strings_differ(name, "-h") == 0) {
            help = true;
        } else if (strings_differ(name, "--version") == 0) {
            version = true;
        } else if (strings_differ(name, "--verbose") == 0) {
            out->verbose = 1;
        } else if (strings_differ(name, "--list") == 0) {
            list = true;
        } else if (strings_differ(name, "--yes") == 0 || strings_differ(name, "-y") == 0) {
            out->yes = 1;
            yesOption = arg;
        } else if (strings_differ(name, "--all") == 0) {
            out->all = 1;
            allOption = arg;
        } else if (strings_differ(name, "--update") == 0) {
            if (update) return fail(errorBuffer, error, "'%s' given twice", "--update");
            const char* value = option_value(argc, argv, &i, equals);
            // This rejects "--update=" and an empty next argument. An empty --device value goes on
            // to linux_parse_bus_address, which refuses it.
            if (!value || !*value) return fail(errorBuffer, error, "'%s' needs the upgrade image's path", "--update");
            update = true;
            out->imagePath = String{(u32)strlen(value), (u8*)value};
        } else if (strings_differ(name, "--device") == 0) {
            if (deviceOption) return fail(errorBuffer, error, "'%s' given twice", "--device");
            const char* value = option_value(argc, argv, &i, equals);
            if (!value) return fail(errorBuffer, error, "'%s' needs BUS:ADDRESS, as --list shows it", "--device");
            if (!linux_parse_bus_address(value, &out->busNumber, &out->deviceAddress)) {
                return fail(errorBuffer, error, "'%s' is not a bus address; --device takes BUS:ADDRESS, as --list shows it",
                            value);
            }
            out->deviceGiven = 1;
            deviceOption = arg;
        } else if (arg[0] == '-') {
            return fail(errorBuffer, error, "unknown option '%s'", arg);
        } else {
            return fail(errorBuffer, error, "unexpected argument '%s'", arg);
        }
    }
    // Help wins over --version and over every conflict check below. It does not win over a bad
    // argument, because the loop has already returned for that.
    if (help) return ArgumentsResult_Help;
    if (version) return ArgumentsResult_Version;
    if (list && update) return fail(errorBuffer, error, "%s", "--list and --update cannot be combined");
    // Only one option is named in the error: --yes first, then --device, then --all.
    const char* updateOnly = yesOption ? yesOption : deviceOption ? deviceOption : allOption;
    if (!update && updateOnly) return fail(errorBuffer, error, "'%s' belongs to --update", updateOnly);
    // This runs after the --update check, so --all with --device but without --update reports
    // "belongs to --update" instead.
    if (allOption && deviceOption) return fail(errorBuffer, error, "%s", "--all and --device cannot be combined");
    // --update takes precedence over --list here, but their combination was already refused above.
    // With neither option, the mode is the window.
    out->mode = update ? CommandLineMode_Update : list ? CommandLineMode_List : CommandLineMode_Window;
    return ArgumentsResult_Run;
}

// The program's arguments: what each combination asks for, and the reason given for each
// mistake (the exit status is 2 for all of them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platforms/src/linux_command_line.h"

namespace {

// One row of the parameterized table. Fields past result are compared only when result is Run. For
// an Error row, path carries the expected message instead. all defaults to false, so only the
// --all rows spell it out, as the last initializer.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    u32 result;
    u32 mode;
    bool yes;
    bool verbose;
    bool device;
    u16 bus, address;
    const char* path;   // the image path, or the error text when result is an error
    bool all = false;
};

// Gives gtest the case's name to print, so a failure names the row instead of dumping the struct's
// bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// The fixture adds nothing. It exists so TEST_P and INSTANTIATE_TEST_SUITE_P have a suite that
// takes ParseCase.
class Arguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Arguments, Parse) {
    const ParseCase& c = GetParam();
    // argv[0] is the program name as in a real command line, so argc counts it and the parser sees
    // the case's words from index 1.
    std::vector<std::string> storage = {"kr2-corvane"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers point into storage's strings. storage is not resized after this, so they stay
    // valid for the whole parse.
    for (std::string& s : storage) argv.push_back(s.data());
    // A real argv ends with a null pointer after the last argument.
    argv.push_back(nullptr);
    CommandLine out;
    // Fills out with 0xAB so a field the parser forgot to set shows up as a wrong value instead of
    // passing on a lucky zero.
    memset(&out, 0xAB, sizeof(out));
    // errorBytes is handed to the parser as the room for its message, and error receives the text.
    // The 256 bytes exceed every expected message in the table.
    u8 errorBytes[256];
    String error = {};
    u32 result = linux_parse_arguments((i32)storage.size(), argv.data(), &out, Buffer{sizeof(errorBytes), errorBytes},
                                       &error);
    // On a wrong result, the error text is printed with the failure so the reason the parser gave
    // is visible.
    ASSERT_EQ(result, c.result) << std::string((const char*)error.data, error.size);
    if (result == ArgumentsResult_Error) {
        EXPECT_EQ(std::string((const char*)error.data, error.size), c.path);
        return;
    }
    // Help and Version stop here, so mode, flags and path are not compared for those rows.
    if (result != ArgumentsResult_Run) return;
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.yes != 0, c.yes);
    EXPECT_EQ(out.verbose != 0, c.verbose);
    EXPECT_EQ(out.deviceGiven != 0, c.device);
    EXPECT_EQ(out.all != 0, c.all);
    // Bus and address are compared only when --device was given; otherwise they may still hold the
    // 0xAB fill.
    if (c.device) {
        EXPECT_EQ(out.busNumber, c.bus);
        EXPECT_EQ(out.deviceAddress, c.address);
    }
    EXPECT_EQ(std::string((const char*)out.imagePath.data, out.imagePath.size), c.path);
    // The path is argv's own, NUL-terminated text, as the file services open it.
    if (out.imagePath.size) {
        // Reading one byte past the size is in bounds because the path is a slice of an argv
        // string. For "--update=/tmp/x y.bin" it is the tail after '=', and the byte after it is
        // that argument's own terminator.
        EXPECT_EQ(out.imagePath.data[out.imagePath.size], 0);
    }
}

// Short aliases keep each table row on one or two lines.
constexpr u32 Run = ArgumentsResult_Run, Help = ArgumentsResult_Help, Version = ArgumentsResult_Version,
              Error = ArgumentsResult_Error;
// Mode aliases compared against out.mode.
constexpr u32 Window = CommandLineMode_Window, List = CommandLineMode_List, Update = CommandLineMode_Update;

// The table also fixes precedence: an unknown option gives Error even after --help; --help wins
// over --version in either order and over a valid --update; --version wins over --list. The last
// argument names each test from its case name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(
        ParseCase{"Nothing", {}, Run, Window, false, false, false, 0, 0, ""},
        ParseCase{"VerboseWindow", {"--verbose"}, Run, Window, false, true, false, 0, 0, ""},
        ParseCase{"List", {"--list"}, Run, List, false, false, false, 0, 0, ""},
        ParseCase{"ListVerbose", {"--verbose", "--list"}, Run, List, false, true, false, 0, 0, ""},
        ParseCase{"Update", {"--update", "kr2_upgrade_a.bin"}, Run, Update, false, false, false, 0, 0, "kr2_upgrade_a.bin"},
        ParseCase{"UpdateEquals", {"--update=/tmp/x y.bin", "-y"}, Run, Update, true, false, false, 0, 0, "/tmp/x y.bin"},
        ParseCase{"UpdateAnyOrder",
                  {"--device", "003:012", "--yes", "--update", "f"}, Run, Update, true, false, true, 3, 12, "f"},
        ParseCase{"DeviceEquals", {"--update", "f", "--device=1:127"}, Run, Update, false, false, true, 1, 127, "f"},
        // A path that looks like an option is still the value of --update.
        ParseCase{"UpdateValueLikeOption", {"--update", "--list"}, Run, Update, false, false, false, 0, 0, "--list"},
        ParseCase{"Help", {"--update", "f", "--help"}, Help, 0, false, false, false, 0, 0, ""},
        ParseCase{"HelpShort", {"-h"}, Help, 0, false, false, false, 0, 0, ""},
        ParseCase{"Version", {"--version", "--list"}, Version, 0, false, false, false, 0, 0, ""},
        ParseCase{"HelpBeforeVersion", {"--version", "--help"}, Help, 0, false, false, false, 0, 0, ""},
        ParseCase{"Unknown", {"--lsit"}, Error, 0, false, false, false, 0, 0, "unknown option '--lsit'"},
        ParseCase{"UnknownEvenWithHelp", {"--help", "-x"}, Error, 0, false, false, false, 0, 0, "unknown option '-x'"},
        ParseCase{"Stray", {"kr2_upgrade_a.bin"}, Error, 0, false, false, false, 0, 0,
                  "unexpected argument 'kr2_upgrade_a.bin'"},
        ParseCase{"UpdateWithoutFile", {"--update"}, Error, 0, false, false, false, 0, 0,
                  "'--update' needs the upgrade image's path"},
        ParseCase{"UpdateEmptyFile", {"--update="}, Error, 0, false, false, false, 0, 0,
                  "'--update' needs the upgrade image's path"},
        ParseCase{"UpdateTwice", {"--update", "a", "--update", "b"}, Error, 0, false, false, false, 0, 0,
                  "'--update' given twice"},
        ParseCase{"ListAndUpdate", {"--list", "--update", "a"}, Error, 0, false, false, false, 0, 0,
                  "--list and --update cannot be combined"},
        ParseCase{"YesWithoutUpdate", {"--list", "--yes"}, Error, 0, false, false, false, 0, 0,
                  "'--yes' belongs to --update"},
        ParseCase{"DeviceWithoutUpdate", {"--device", "1:2"}, Error, 0, false, false, false, 0, 0,
                  "'--device' belongs to --update"},
        ParseCase{"DeviceWithoutValue", {"--update", "f", "--device"}, Error, 0, false, false, false, 0, 0,
                  "'--device' needs BUS:ADDRESS, as --list shows it"},
        ParseCase{"DeviceTwice", {"--update", "f", "--device", "1:2", "--device", "1:3"}, Error, 0, false, false, false,
                  0, 0, "'--device' given twice"},
        ParseCase{"DeviceHex", {"--update", "f", "--device", "0x1:2"}, Error, 0, false, false, false, 0, 0,
                  "'0x1:2' is not a bus address; --device takes BUS:ADDRESS, as --list shows it"},
        ParseCase{"FlagWithValue", {"--list=yes"}, Error, 0, false, false, false, 0, 0,
                  "option '--list=yes' takes no value"},
        ParseCase{"All", {"--all", "--yes", "--update", "f"}, Run, Update, true, false, false, 0, 0, "f", true},
        ParseCase{"AllWithoutUpdate", {"--all"}, Error, 0, false, false, false, 0, 0, "'--all' belongs to --update"},
        ParseCase{"AllWithList", {"--list", "--all"}, Error, 0, false, false, false, 0, 0, "'--all' belongs to --update"},
        ParseCase{"AllWithDevice", {"--update", "f", "--all", "--device", "1:2"}, Error, 0, false, false, false, 0, 0,
                  "--all and --device cannot be combined"},
        ParseCase{"AllWithValue", {"--update", "f", "--all=2"}, Error, 0, false, false, false, 0, 0,
                  "option '--all=2' takes no value"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The accepted text is decimal BUS:ADDRESS with the bus up to 65535 and the address up to 255.
// Leading zeros are taken in "001:005" but six bus digits are refused. Signs, spaces, a dot, a
// missing side or a third field all fail.
TEST(BusAddress, Forms) {
    struct Case {
        const char* text;
        bool ok;
        u16 bus, address;
    } cases[] = {
        {"1:2", true, 1, 2},       {"001:005", true, 1, 5},  {"65535:255", true, 65535, 255},
        {"0:0", true, 0, 0},       {"1:256", false, 0, 0},   {"65536:1", false, 0, 0},
        {"1", false, 0, 0},        {"1:", false, 0, 0},      {":2", false, 0, 0},
        {"1:2:3", false, 0, 0},    {"1.2", false, 0, 0},     {"", false, 0, 0},
        {"1:2 ", false, 0, 0},     {"-1:2", false, 0, 0},    {"000001:2", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at 77. A failed parse must leave them at 77, and a successful one
        // must overwrite both.
        u16 bus = 77, address = 77;
        EXPECT_EQ(linux_parse_bus_address(c.text, &bus, &address), c.ok) << c.text;
        EXPECT_EQ(bus, c.ok ? c.bus : 77) << c.text;
        EXPECT_EQ(address, c.ok ? c.address : 77) << c.text;
    }
}

}  // namespace

// Command line of kr2-emulator: device settings, outputs and the fault plan, then "--" and the
// command to run. Options take their value as the next argument or after "=", except the two
// whose value is optional (--claim-busy, --unreadable-interface-name), which take it after "=".
#include "kr2_emulator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kr2emu {

// Returns a single string literal, so the pointer stays valid for the whole run and callers print
// it without freeing. The defaults it lists are not set by this function.
const char* usage_text() {
    return "usage: kr2-emulator [options] -- COMMAND [ARG...]\n"
           "Runs COMMAND on an emulated USB bus holding a KR2 (7c3b:0002) and exits with its status.\n"
           "\n"
           "Device:\n"
           "  --dfu-mode                start in update mode (DFU mode interface)\n"
           "  --transfer-size N         wTransferSize of the DFU functional descriptor (1024; 0 allowed)\n"
           "  --detach-timeout MS       wDetachTimeOut (1000)\n"
           "  --normal-transfer-size N, --update-transfer-size N, --normal-detach-timeout MS,\n"
           "  --update-detach-timeout MS   the same for one mode only\n"
           "  --image-size N            bytes of a whole image (262144); a shorter or out-of-order\n"
           "                            download is not taken by the finish-update request\n"
           "  --poll-timeout MS         bwPollTimeout of GETSTATUS answers (0)\n"
           "  --release HEX             bcdDevice (0100)\n"
           "  --dfu-attributes N        bmAttributes of the functional descriptor (0x0d: will detach,\n"
           "                            manifestation tolerant, can download)\n"
           "  --return-delay MS         time off the bus when the device restarts (100)\n"
           "  --functional-at WHERE     interface (after the interface descriptor), config (among the\n"
           "                            configuration's extra bytes) or none\n"
           "  --manifest-polls N[,poll=MS]  after the zero-length DNLOAD, GETSTATUS answers dfuMANIFEST\n"
           "                            with bwPollTimeout MS (20) N times before dfuIDLE (0)\n"
           "Output:\n"
           "  --received FILE           write the downloaded image (second device: FILE.2)\n"
           "  --trace FILE              one line per request and bus event\n"
           "  --verbose                 print the trace on standard error too\n"
           "Faults:\n"
           "  --status-error ITEMS      GETSTATUS after a block answers an error; ITEMS are\n"
           "                            block=B[,try=T][,tries=N][,status=S][,state=S][,poll=MS][,download=D]\n"
           "                            (B a number or 'end'; tries 0 = every try; D: only in the D-th\n"
           "                            download; defaults try=1, tries=1, status=3, state=10, poll=0,\n"
           "                            every download). Repeatable.\n"
           "  --getstatus-fail ITEMS    the GETSTATUS after a block fails on the wire; ITEMS are\n"
           "                            block=B[,try=T][,tries=N][,mode=stall|short]. Repeatable.\n"
           "  --hang-at B               stop answering from the DNLOAD of block B on\n"
           "  --disconnect-at B         drop off the bus during the DNLOAD of block B\n"
           "  --no-return               never come back after the enter-update request or DFU_DETACH\n"
           "  --return-mode MODE        after the enter-update request: update (comes back in update\n"
           "                            mode), normal (comes back in normal mode) or stay (never leaves)\n"
           "  --busy ITEMS              GETSTATUS after a block answers OK in dfuDNBUSY first; ITEMS are\n"
           "                            [block=B][,polls=N][,poll=MS] (every block, 1 poll, 20 ms); any\n"
           "                            request before the poll time-out is over is stalled. Repeatable.\n"
           "  --interrupted-download N[,error]  start in update mode holding N blocks of an earlier\n"
           "                            download cut short, in dfuDNLOAD-IDLE (or dfuERROR)\n"
           "  --claim-busy[=MODES[:N]]  claims fail with EBUSY; MODES normal, update or both (both);\n"
           "                            only the first N claims in each mode (default: all)\n"
           "  --no-functional-descriptor   same as --functional-at none\n"
           "  --fail-get-descriptor     GET_DESCRIPTOR of the DFU functional descriptor stalls\n"
           "  --zero-length-descriptor  a descriptor of length 0 among the configuration's extra bytes\n"
           "  --two-devices             a second KR2 on the bus\n"
           "  --faults-on N             with --two-devices, the faults apply to KR2 N only (1 or 2);\n"
           "                            the other one has none (default: both have them)\n"
           "  --unreadable-interface-name[=MODES]  the interface name string request stalls\n"
           "  --finish-fault KIND       the finish-update request 0xF3: stall, ignore, hang or leave\n"
           "                            (completes, then the device leaves the bus for good)\n"
           "  --deny-access[=USER]      the KR2's device node cannot be opened (LIBUSB_ERROR_ACCESS), as\n"
           "                            without the udev rule; run as root, the command runs as USER\n"
           "                            (nobody) with the testbed readable by it\n"
           "Signals:\n"
           "  SIGUSR1                   pulls the first KR2's cable, or plugs it back in normal mode\n"
           "  SIGUSR2                   grants access to the device nodes (ends --deny-access)\n";
}

namespace {

// With base 0, strtoull reads "0x0d" as 13 and "010" as octal 8, so only the callers that pass 10
// force decimal. The empty check is needed because strtoull on "" leaves end at the terminating
// zero, which would otherwise pass as 0.
bool parse_number(const std::string& text, int base, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    // The checks reject, in order: overflow (ERANGE), trailing junk such as "12abc", values above
    // the caller's max, and a leading '-'. Without the last check, strtoull would turn "-1" into a
    // wrapped huge value.
    if (errno != 0 || *end != '\0' || value > max || text[0] == '-') return false;
    *out = value;
    return true;
}

// "end" maps to the BLOCK_END sentinel. Numbered blocks take any base-0 form up to 0xFFFF, so
// "0x10" is block 16.
bool parse_block(const std::string& text, uint32_t* out) {
    if (text == "end") {
        *out = BLOCK_END;
        return true;
    }
    uint64_t value = 0;
    if (!parse_number(text, 0, 0xFFFF, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// An empty text counts as "both". This is how a bare --claim-busy or --unreadable-interface-name,
// with no "=", covers both modes.
bool parse_modes(const std::string& text, uint32_t* out) {
    if (text == "normal") *out = ModeMask_Normal;
    else if (text == "update") *out = ModeMask_Update;
    else if (text == "both" || text.empty()) *out = ModeMask_Both;
    else return false;
    return true;
}

// "key=value,key=value" into a map; false on a malformed item.
bool parse_items(const std::string& text, std::map<std::string, std::string>* out) {
    // Splits on every comma, and each piece must hold a non-empty key before its first '='. So
    // "block=3,try=2" gives {block:3, try:2}, while "", "a=1," and "=5" all fail on an empty or
    // keyless piece. A later duplicate key overwrites the earlier one, and a value may be empty or
    // contain further '='.
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        (*out)[item.substr(0, eq)] = item.substr(eq + 1);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Consumes block, try and tries and erases each from the map. This lets the caller loop over what
// remains and reject anything unknown. block is required; try and tries stay at the struct's
// defaults when absent.
bool item_tries(std::map<std::string, std::string>& items, uint32_t* block, uint32_t* firstTry, uint32_t* tries,
                std::string* error) {
    uint64_t value = 0;
    if (!items.count("block") || !parse_block(items["block"], block)) {
        *error = "needs block=N or block=end";
        return false;
    }
    items.erase("block");
    if (items.count("try")) {
        // try counts from 1, so "try=0" is refused, while "tries=0" below is accepted as the
        // "every try" case.
        if (!parse_number(items["try"], 10, 0xFFFFFFFF, &value) || value == 0) {
            *error = "try counts from 1";
            return false;
        }
        *firstTry = static_cast<uint32_t>(value);
        items.erase("try");
    }
    if (items.count("tries")) {
        if (!parse_number(items["tries"], 10, 0xFFFFFFFF, &value)) {
            *error = "bad tries";
            return false;
        }
        *tries = static_cast<uint32_t>(value);
        items.erase("tries");
    }
    return true;
}

bool parse_status_fault(const std::string& text, StatusFault* out, std::string* error) {
    std::map<std::string, std::string> items;
    if (!parse_items(text, &items)) {
        *error = "expected key=value items";
        return false;
    }
    // After item_tries only the fault-specific keys remain. A known key with a value out of range
    // falls through to the same "bad item" error as an unknown key.
    if (!item_tries(items, &out->block, &out->firstTry, &out->tries, error)) return false;
    uint64_t value = 0;
    // The bound name text shadows the parameter; inside the loop it is the item's value, not the
    // whole argument.
    for (auto& [key, text] : items) {
        // status and state are single bytes with base-0 parsing, poll is limited to 24 bits, and
        // download is decimal only. For example "block=end,status=0x0e" sets block BLOCK_END and
        // status 14.
        if (key == "status" && parse_number(text, 0, 0xFF, &value)) out->status = static_cast<uint8_t>(value);
        else if (key == "state" && parse_number(text, 0, 0xFF, &value)) out->state = static_cast<uint8_t>(value);
        else if (key == "poll" && parse_number(text, 0, 0xFFFFFF, &value)) out->pollMs = static_cast<uint32_t>(value);
        else if (key == "download" && parse_number(text, 10, 0xFFFFFFFF, &value)) out->download = static_cast<uint32_t>(value);
        else {
            *error = "bad item " + key + "=" + text;
            return false;
        }
    }
    return true;
}

bool parse_getstatus_fault(const std::string& text, GetStatusFault* out, std::string* error) {
    std::map<std::string, std::string> items;
    if (!parse_items(text, &items)) {
        *error = "expected key=value items";
        return false;
    }
    // Besides the block and try keys, only mode is accepted, and its value must be exactly "stall"
    // or "short".
    if (!item_tries(items, &out->block, &out->firstTry, &out->tries, error)) return false;
    for (auto& [key, text] : items) {
        if (key == "mode" && text == "stall") out->failure = GetStatusFailure::Stall;
        else if (key == "mode" && text == "short") out->failure = GetStatusFailure::Short;
        else {
            *error = "bad item " + key + "=" + text;
            return false;
        }
    }
    return true;
}

// Unlike the other fault lists, an empty text is allowed and yields the struct's defaults. The
// emptiness check comes first because parse_items fails on "".
bool parse_busy_fault(const std::string& text, BusyFault* out, std::string* error) {
    std::map<std::string, std::string> items;
    if (!text.empty() && !parse_items(text, &items)) {
        *error = "expected key=value items";
        return false;
    }
    uint64_t value = 0;
    for (auto& [key, item] : items) {
        // Only a numbered block clears everyBlock. "block=end" parses but then fails the BLOCK_END
        // test, so it drops to the error branch and is rejected for --busy.
        if (key == "block" && parse_block(item, &out->block) && out->block != BLOCK_END) out->everyBlock = false;
        else if (key == "polls" && parse_number(item, 10, 0xFFFF, &value)) out->polls = static_cast<uint32_t>(value);
        else if (key == "poll" && parse_number(item, 0, 0xFFFFFF, &value)) out->pollMs = static_cast<uint32_t>(value);
        else {
            *error = "bad item " + key + "=" + item;
            return false;
        }
    }
    return true;
}

// "N" or "N,error".
bool parse_interrupted(const std::string& text, Options* out) {
    std::string count = text;
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        if (text.substr(comma + 1) != "error") return false;
        out->interruptedInError = true;
        count = text.substr(0, comma);
    }
    uint64_t value = 0;
    if (!parse_number(count, 10, 0xFFFF, &value)) return false;
    out->interruptedBlocks = static_cast<uint32_t>(value);
    return true;
}

// "N" or "N,poll=MS".
bool parse_manifest(const std::string& text, Options* out) {
    std::string count = text;
    size_t comma = text.find(',');
    uint64_t value = 0;
    if (comma != std::string::npos) {
        std::string poll = text.substr(comma + 1);
        if (poll.rfind("poll=", 0) != 0 || !parse_number(poll.substr(5), 0, 0xFFFFFF, &value)) return false;
        out->manifestPollMs = static_cast<uint32_t>(value);
        count = text.substr(0, comma);
    }
    if (!parse_number(count, 10, 0xFFFF, &value)) return false;
    out->manifestPolls = static_cast<uint32_t>(value);
    return true;
}

// The count is reset to 0 on each call, so a repeated --claim-busy without ":N" does not keep an
// earlier count. "update:2" gives modes update with count 2, and "" gives both with count 0.
bool parse_claim_busy(const std::string& text, Options* out) {
    std::string modes = text;
    size_t colon = text.find(':');
    out->claimBusyCount = 0;
    if (colon != std::string::npos) {
        uint64_t value = 0;
        if (!parse_number(text.substr(colon + 1), 10, 0xFFFFFFFF, &value)) return false;
        out->claimBusyCount = static_cast<uint32_t>(value);
        modes = text.substr(0, colon);
    }
    return parse_modes(modes, &out->claimBusyModes);
}

}  // namespace

// Reads options until "--" and hands everything after it to the command. An argument that is not
// an option before "--" is reported as an unknown option. Scalar options may repeat and the last
// one wins, while fault options accumulate one entry per occurrence.
bool parse_options(int argc, char** argv, Options* out, std::string* error, bool* wantsHelp) {
    *wantsHelp = false;
    int i = 0;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        std::string name = arg;
        std::string inlineValue;
        bool hasInline = false;
        size_t eq = arg.find('=');
        // Only arguments starting with "--" are split at '='. A value taken from the next argument
        // is used whole, so "--trace a=b" traces to the file "a=b".
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        // Fetches the option's value: after "=" or the next argument.
        auto value = [&](std::string* v) {
            if (hasInline) {
                *v = inlineValue;
                return true;
            }
            // A value-taking option given as the last argument reports a missing value, which
            // becomes "bad value for" that option.
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        std::string why;
        bool good = true;
        // Help returns at once with success and skips the later checks. So "kr2-emulator --help"
        // needs no command, and main prints the usage and exits 0.
        if (name == "-h" || name == "--help") {
            *wantsHelp = true;
            return true;
        } else if (name == "--dfu-mode") {
            out->startInUpdate = true;
        } else if (name == "--received") {
            good = value(&out->receivedPath) && !out->receivedPath.empty();
        } else if (name == "--trace") {
            good = value(&out->tracePath) && !out->tracePath.empty();
        } else if (name == "--verbose") {
            out->verbose = true;
        } else if (name == "--transfer-size" || name == "--normal-transfer-size" || name == "--update-transfer-size") {
            // Index 0 is normal mode and 1 is update mode. The plain option writes both, and each
            // mode-specific option writes only its own slot, so "--transfer-size 512
            // --update-transfer-size 64" leaves 512 and 64.
            good = value(&v) && parse_number(v, 0, 0xFFFF, &n);  // 0 too: a broken descriptor
            if (name != "--update-transfer-size") out->transferSize[0] = static_cast<uint16_t>(n);
            if (name != "--normal-transfer-size") out->transferSize[1] = static_cast<uint16_t>(n);
        } else if (name == "--detach-timeout" || name == "--normal-detach-timeout" || name == "--update-detach-timeout") {
            good = value(&v) && parse_number(v, 0, 0xFFFF, &n);
            if (name != "--update-detach-timeout") out->detachTimeoutMs[0] = static_cast<uint16_t>(n);
            if (name != "--normal-detach-timeout") out->detachTimeoutMs[1] = static_cast<uint16_t>(n);
        } else if (name == "--image-size") {
            good = value(&v) && parse_number(v, 0, 0xFFFFFFFF, &n);
            out->imageSize = static_cast<uint32_t>(n);
        } else if (name == "--poll-timeout") {
            good = value(&v) && parse_number(v, 0, 0xFFFFFF, &n);
            out->pollTimeoutMs = static_cast<uint32_t>(n);
        } else if (name == "--release") {
            good = value(&v) && parse_number(v, 16, 0xFFFF, &n);
            out->release = static_cast<uint16_t>(n);
        } else if (name == "--dfu-attributes") {
            good = value(&v) && parse_number(v, 0, 0xFF, &n);
            out->dfuAttributes = static_cast<uint8_t>(n);
        } else if (name == "--return-delay") {
            // The delay off the bus is capped at 600000 ms, which is ten minutes.
            good = value(&v) && parse_number(v, 0, 600000, &n);
            out->returnDelayMs = static_cast<uint32_t>(n);
        } else if (name == "--functional-at") {
            // When no value can be fetched, v stays empty, matches none of the names and so fails
            // too.
            good = value(&v);
            if (v == "interface") out->functionalAt = FunctionalAt::Interface;
            else if (v == "config") out->functionalAt = FunctionalAt::Config;
            else if (v == "none") out->functionalAt = FunctionalAt::None;
            else good = false;
        } else if (name == "--no-functional-descriptor") {
            out->functionalAt = FunctionalAt::None;
        } else if (name == "--status-error") {
            StatusFault fault;
            good = value(&v) && parse_status_fault(v, &fault, &why);
            out->statusFaults.push_back(fault);
        } else if (name == "--getstatus-fail") {
            GetStatusFault fault;
            good = value(&v) && parse_getstatus_fault(v, &fault, &why);
            out->getStatusFaults.push_back(fault);
        } else if (name == "--hang-at") {
            // "--hang-at end" is accepted and stores BLOCK_END; the has flag records that the
            // option was given at all.
            good = value(&v) && parse_block(v, &out->hangAt);
            out->hasHangAt = true;
        } else if (name == "--disconnect-at") {
            good = value(&v) && parse_block(v, &out->disconnectAt);
            out->hasDisconnectAt = true;
        } else if (name == "--no-return") {
            out->noReturn = true;
        } else if (name == "--return-mode") {
            good = value(&v);
            if (v == "update") out->returnMode = ReturnMode::Update;
            else if (v == "normal") out->returnMode = ReturnMode::Normal;
            else if (v == "stay") out->returnMode = ReturnMode::Stay;
            else good = false;
        } else if (name == "--busy") {
            BusyFault fault;
            good = value(&v) && parse_busy_fault(v, &fault, &why);
            out->busyFaults.push_back(fault);
        } else if (name == "--interrupted-download") {
            // An interrupted download implies update mode, so it sets startInUpdate even without
            // --dfu-mode.
            good = value(&v) && parse_interrupted(v, out);
            out->hasInterruptedDownload = true;
            out->startInUpdate = true;
        } else if (name == "--manifest-polls") {
            good = value(&v) && parse_manifest(v, out);
        } else if (name == "--claim-busy") {
            // Its value is only ever taken after "=". "--claim-busy update" claims both modes, and
            // the next iteration then rejects "update" as an unknown option.
            good = parse_claim_busy(hasInline ? inlineValue : "", out);
        } else if (name == "--fail-get-descriptor") {
            out->failGetDescriptor = true;
        } else if (name == "--zero-length-descriptor") {
            out->zeroLengthDescriptor = true;
        } else if (name == "--two-devices") {
            out->twoDevices = true;
        } else if (name == "--faults-on") {
            // Only "1" or "2" is accepted; 0 remains the marker for "not given". "2" stores 2
            // through v[0] - '0'.
            good = value(&v) && (v == "1" || v == "2");
            out->faultsOn = good ? v[0] - '0' : 0;
        } else if (name == "--unreadable-interface-name") {
            good = parse_modes(hasInline ? inlineValue : "", &out->unreadableNameModes);
        } else if (name == "--deny-access") {
            // Without "=", the user already in the options is kept. With "=" and nothing after it,
            // the user becomes empty and the option fails.
            out->denyAccess = true;
            if (hasInline) out->denyAccessUser = inlineValue;
            good = !out->denyAccessUser.empty();
        } else if (name == "--finish-fault") {
            good = value(&v);
            if (v == "stall") out->finishFault = FinishFault::Stall;
            else if (v == "ignore") out->finishFault = FinishFault::Ignore;
            else if (v == "hang") out->finishFault = FinishFault::Hang;
            else if (v == "leave") out->finishFault = FinishFault::Leave;
            else good = false;
        } else {
            *error = "unknown option " + arg;
            return false;
        }
        if (!good) {
            *error = "bad value for " + name + (why.empty() ? "" : ": " + why);
            return false;
        }
    }
    // Everything after the first "--" is copied verbatim, including any further "--" meant for the
    // command.
    for (; i < argc; ++i) out->command.push_back(argv[i]);
    // This check runs after the loop, so --faults-on and --two-devices may appear in either order.
    if (out->faultsOn && !out->twoDevices) {
        *error = "--faults-on needs --two-devices";
        return false;
    }
    // A trailing "--" with nothing after it is also rejected here.
    if (out->command.empty()) {
        *error = "no command given (put it after --)";
        return false;
    }
    return true;
}

// Returns a copy that keeps the device settings and outputs, such as transfer sizes, timeouts,
// image size, release, attributes, return delay and paths, and resets every fault in the list
// below. startInUpdate, interruptedBlocks, manifestPolls, pollTimeoutMs, denyAccess and faultsOn
// are not touched, so a copy made after --interrupted-download still starts in update mode.
Options without_faults(const Options& options) {
    Options clean = options;
    // A default-constructed Options supplies the default values of returnMode and functionalAt, so
    // those defaults are defined in one place only.
    const Options defaults;
    clean.statusFaults.clear();
    clean.getStatusFaults.clear();
    clean.busyFaults.clear();
    clean.hasHangAt = false;
    clean.hasDisconnectAt = false;
    clean.noReturn = false;
    clean.returnMode = defaults.returnMode;
    clean.hasInterruptedDownload = false;
    // Zero mode masks mean no mode claims busy and no mode's interface name stalls.
    clean.claimBusyModes = 0;
    clean.failGetDescriptor = false;
    clean.zeroLengthDescriptor = false;
    // The placement of the functional descriptor counts as a fault here, so --functional-at and
    // --no-functional-descriptor are both undone.
    clean.functionalAt = defaults.functionalAt;
    clean.unreadableNameModes = 0;
    clean.finishFault = FinishFault::None;
    return clean;
}

}  // namespace kr2emu

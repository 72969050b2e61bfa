// The window and the command line side by side: one program may use the KR2 at a time,
// whichever started first (an update on the command line refuses with 5 while the window is
// open; the window says in a message box that an update runs, and ends with 1). And the found
// screen with two KR2s on the bus, as a person sees it.
#include "tests/e2e/e2e_screens.h"

#include <poll.h>

using namespace e2e;

namespace {

const int WAIT_MS = 30000;

// kr2-corvane on the command line, without a display, with the given runtime folder (where
// the single-instance socket lives) and standard input from /dev/null or a pseudo-terminal.
struct CommandLineRun {
    pid_t pid = -1;
    int terminal = -1;  // the pseudo-terminal's master side, when there is one
    std::string output;

    void start(const std::vector<std::string>& command, const std::string& runtime, bool onTerminal,
               const std::string& outputPath) {
        output = outputPath;
        std::string slave;
        if (onTerminal) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY);
            grantpt(terminal);
            unlockpt(terminal);
            slave = ptsname(terminal);
        }
        std::vector<std::string> args = command;
        pid = fork();
        if (pid == 0) {
            int in = -1;
            if (onTerminal) {
                setsid();
                in = open(slave.c_str(), O_RDWR);
            } else {
                in = open("/dev/null", O_RDONLY);
            }
            int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            unsetenv("DISPLAY");
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("KR2_CORVANE_LOCK_DIR", runtime.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    void type(const std::string& text) { ASSERT_EQ(write(terminal, text.data(), text.size()), (ssize_t)text.size()); }

    // The exit status, or -1 when it did not end within timeoutMs (it is then killed).
    int wait(int timeoutMs) {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (terminal >= 0) close(terminal);
        terminal = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

struct CommandLineTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(label_font().loaded); }
};

TEST_F(CommandLineTest, UpdateWhileTheWindowIsOpenExits5) {
    Program window("cli-window-open");
    ASSERT_TRUE(window.start()) << window.failure;
    Shot s = window.wait_screen([](const Shot& s) { return is_found(s); }, WAIT_MS);
    ASSERT_TRUE(is_found(s)) << describe(s);

    std::string image = window.dir + "/kr2_upgrade_e2e.bin";
    write_text(image, make_image());
    CommandLineRun cli;
    cli.start({KR2_CORVANE, "--update", image, "--yes"}, window.dir + "/runtime", false, window.dir + "/cli.txt");
    EXPECT_EQ(cli.wait(WAIT_MS), 5) << read_text(cli.output);
    EXPECT_NE(read_text(cli.output).find("another kr2-corvane is running"), std::string::npos) << read_text(cli.output);
    // The window goes on as before and nobody claimed the KR2.
    EXPECT_TRUE(window.running());
    EXPECT_EQ(count_lines(window.trace, "CLAIM"), 0u);
    EXPECT_TRUE(is_found(window.screen()));
}

TEST_F(CommandLineTest, WindowWhileTheCommandLineAsksSaysSoAndExits1) {
    Program window("cli-asking");
    std::string runtime = window.dir + "/runtime";  // the folder the window's start will use
    mkdir(runtime.c_str(), 0700);
    std::string image = window.dir + "/kr2_upgrade_e2e.bin";
    write_text(image, make_image());
    CommandLineRun cli;
    cli.start({KR2_EMULATOR, "--trace", window.dir + "/cli-trace.txt", "--", KR2_CORVANE, "--update", image}, runtime,
              true, window.dir + "/cli.txt");
    ASSERT_TRUE(eventually([&] { return read_text(cli.output).find("[y/N] ") != std::string::npos; }, WAIT_MS))
        << read_text(cli.output);

    // The window does not open; a message box says why, and the start ends once it is closed.
    EXPECT_FALSE(window.start()) << "the window opened while the command line held the KR2";
    ASSERT_NE(window.messageBox, 0u) << window.failure;
    EXPECT_TRUE(window.running()) << "the message box waits for the person";
    run_capture("xdotool key --window " + std::to_string(window.messageBox) + " Return");
    EXPECT_EQ(window.wait_exit(WAIT_MS), 1) << read_text(window.output);
    EXPECT_NE(read_text(window.output).find("Application already running"), std::string::npos)
        << read_text(window.output);

    cli.type("n\n");
    EXPECT_EQ(cli.wait(WAIT_MS), 1) << read_text(cli.output);
    EXPECT_EQ(count_lines(window.dir + "/cli-trace.txt", "ENTER_UPDATE"), 0u);
}

// "KR2 1 of 2" and "Next KR2" on the found screen's top row, which is empty with one KR2.
TEST_F(CommandLineTest, FoundScreenWithTwoKr2s) {
    Program window("two-kr2s");
    window.emulatorOptions = {"--two-devices"};
    ASSERT_TRUE(window.start()) << window.failure;
    // The reader takes the top row as one box (the button's run of colour spans its height),
    // so the row reads "B1" above the found labels and their button.
    auto two = [](const Shot& s) {
        return s.shape() == "B1TTB1" && shows(s, 0, FOUND_FIRST) && shows(s, 1, FOUND_SECOND);
    };
    Shot s = window.wait_screen(two, WAIT_MS);
    window.save(s, "found-two-kr2s");
    ASSERT_TRUE(two(s)) << describe(s);
}

}  // namespace

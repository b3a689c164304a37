// The runtime child on GSubprocess with Node.js scripts: one pipe for both streams, the end
// reported after the output, the exact environment, input closed and the terminate signal,
// and launches that fail. Needs no display.
#include "shells/runtime_process.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace tolvane::shells {
namespace {

// Each test writes a Node.js script into a temporary folder, starts it through RuntimeProcess and
// pumps the default main loop, while the handlers fill the members below for the assertions to
// read.
class RuntimeProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The found path is newly allocated by GLib, so it is copied into node_ and then freed;
        // without Node.js the test is skipped, not failed.
        gchar* found = g_find_program_in_path("node");
        if (!found) GTEST_SKIP() << "Node.js is not installed";
        node_ = found;
        g_free(found);
    }

    // The launch names node as the executable, the script as its only argument and the temporary
    // folder as working folder, with exactly three variables; tests change single fields of it to
    // make launches fail.
    RuntimeLaunch launch(const std::string& script) {
        folder_.write("script.mjs", script);
        return {node_,
                {(folder_ / "script.mjs").string()},
                folder_.path(),
                {{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.path().string()}, {"MARK", "m"}}};
    }

    // Starts the script; what it writes and when it ends go into `events`.
    std::unique_ptr<RuntimeProcess> start(const std::string& script) {
        // The end handler snapshots the output, so a test can tell what arrived before the end was
        // reported from anything that came later.
        auto started = RuntimeProcess::start(
            launch(script), {[this](std::string_view bytes) { output_.append(bytes); },
                             [this] {
                                 ended_ = true;
                                 outputAtEnd_ = output_;
                             }});
        // A launch error fails the test without stopping it, and the null result lets the caller's
        // ASSERT_TRUE end the test.
        if (auto* error = std::get_if<std::string>(&started)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::get<std::unique_ptr<RuntimeProcess>>(std::move(started));
    }

    // Runs the main loop until `done` holds (bounded, so a broken test cannot hang).
    bool runUntil(const std::function<bool()>& done) {
        bool late = false;
        // The 30-second source flips `late` through the pointer it is given, so each
        // g_main_context_iteration that blocks on the default context still returns within the
        // bound.
        const guint limit = g_timeout_add_seconds(
            30,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late);
        while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
        // When the time-out has fired it has already removed itself by returning G_SOURCE_REMOVE,
        // so only a live source is removed here; it must go before returning because it holds a
        // pointer to the local `late`.
        if (!late) g_source_remove(limit);
        // The result is the condition itself, so a time-out reports false even if the loop ran.
        return done();
    }

    testing::TempFolder folder_;
    std::string node_;
    std::string output_;
    std::string outputAtEnd_;
    bool ended_ = false;
};

// The stderr line between two stdout writes checks that both streams share one pipe in their
// written order, and exit code 3 checks that a non-zero exit still reports the end.
TEST_F(RuntimeProcessTest, BothStreamsInOrderThenTheEnd) {
    // Written synchronously: Node.js would drop what a pipe had not taken yet at exit.
    auto process = start(
        "import fs from 'node:fs';\n"
        "fs.writeSync(1, 'out\\n');\n"
        "fs.writeSync(2, 'err\\n');\n"
        "fs.writeSync(1, 'x'.repeat(200000) + '\\n');\n"
        "process.exit(3);\n");
    ASSERT_TRUE(process);
    ASSERT_TRUE(runUntil([&] { return ended_; }));
    // Everything the child wrote before it ended arrives before the end is reported.
    const std::string expected = "out\nerr\n" + std::string(200000, 'x') + "\n";
    // Sizes are compared first, so a mismatch does not print a 200000-character string; the full
    // comparison prints only the first 20 characters.
    EXPECT_EQ(outputAtEnd_.size(), expected.size());
    EXPECT_TRUE(outputAtEnd_ == expected) << outputAtEnd_.substr(0, 20);
}

TEST_F(RuntimeProcessTest, GetsExactlyTheGivenEnvironmentAndFolder) {
    auto process = start(
        "import fs from 'node:fs';\n"
        "fs.writeSync(1, JSON.stringify({env: process.env, cwd: process.cwd(),"
        " args: process.argv.slice(2)}));\n");
    ASSERT_TRUE(process);
    ASSERT_TRUE(runUntil([&] { return ended_; }));
    // The expected JSON means the child sees only PATH, HOME and MARK in that order, runs in the
    // folder and gets no arguments after the script.
    EXPECT_EQ(outputAtEnd_, "{\"env\":{\"PATH\":\"/usr/bin:/bin\",\"HOME\":\"" +
                                folder_.path().string() + "\",\"MARK\":\"m\"},\"cwd\":\"" +
                                folder_.path().string() + "\",\"args\":[]}");
}

// Each step waits for the exact output of the one before, so input is closed only once the child
// listens, and the signal is sent only after the end of input was seen; setInterval keeps the
// child alive until then.
TEST_F(RuntimeProcessTest, SeesTheEndOfItsInputThenTheSignal) {
    auto process = start(
        "import fs from 'node:fs';\n"
        "process.stdin.on('end', () => fs.writeSync(1, 'input ended\\n'));\n"
        "process.stdin.resume();\n"
        "process.on('SIGTERM', () => { fs.writeSync(1, 'terminated\\n'); process.exit(0); });\n"
        "setInterval(() => {}, 60000);\n"
        "fs.writeSync(1, 'waiting\\n');\n");
    ASSERT_TRUE(process);
    ASSERT_TRUE(runUntil([&] { return output_ == "waiting\n"; }));
    process->closeInput();
    ASSERT_TRUE(runUntil([&] { return output_ == "waiting\ninput ended\n"; }));
    process->signalTerminate();
    ASSERT_TRUE(runUntil([&] { return ended_; }));
    EXPECT_EQ(outputAtEnd_, "waiting\ninput ended\nterminated\n");
    process->signalTerminate();  // after the end: nothing to signal, nothing happens
}

TEST_F(RuntimeProcessTest, NothingIsReadOnceStopped) {
    auto process = start(
        "import fs from 'node:fs';\n"
        "fs.writeSync(1, 'first\\n');\n"
        "process.stdin.on('end', () => { fs.writeSync(1, 'second\\n'); process.exit(0); });\n"
        "process.stdin.resume();\n");
    ASSERT_TRUE(process);
    ASSERT_TRUE(runUntil([&] { return output_ == "first\n"; }));
    // Reading stops before input is closed, so the 'second' line the child writes on the end of
    // its input must not reach output_, while the end is still reported.
    process->stopReading();
    process->closeInput();
    ASSERT_TRUE(runUntil([&] { return ended_; }));
    EXPECT_EQ(output_, "first\n");
}

TEST_F(RuntimeProcessTest, LaunchesThatFail) {
    auto bad = launch("");
    // The executable sits in a folder that does not exist; the error must carry the system's
    // message.
    bad.executable = folder_ / "runtime" / "node";
    auto started = RuntimeProcess::start(bad, {[](std::string_view) {}, [] {}});
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_NE(std::get<std::string>(started).find("No such file or directory"), std::string::npos)
        << std::get<std::string>(started);

    auto noFolder = launch("");
    // A missing working folder also fails in start itself, not later.
    noFolder.workingFolder = folder_ / "missing";
    started = RuntimeProcess::start(noFolder, {[](std::string_view) {}, [] {}});
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
}

}  // namespace
}  // namespace tolvane::shells

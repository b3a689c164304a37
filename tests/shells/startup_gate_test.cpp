// The start-up lock: its system calls through a seam, the real lock file, and the lock
// between two processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "shells/local_service_startup_gate.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "support/waiting_main_queue.hpp"

namespace tolvane::shells {
namespace {

using Gate = LocalServiceStartupGate;
using tolvane::testing::eventually;
using tolvane::testing::TempFolder;
using tolvane::testing::WaitingMainQueue;

// Answers the gate's system calls from a script and records them. Shared, because a gate
// may outlive the test body inside a queue.
struct ScriptedLocks {
    // Guards calls and lockErrnos. Lock calls may run on a thread other than the test's, and one
    // test calls release() from two threads at once.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::error_code folderError;
    int openErrno = 0;
    // Once the deque is empty, every further waiting lock call is granted.
    std::deque<int> lockErrnos;  // per waiting lock call; 0 grants it

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Copies the record under the mutex, then counts the copy without holding the lock.
    long count(const std::string& call) {
        auto all = recorded();
        return std::count(all.begin(), all.end(), call);
    }
};

// The four functions answer, in order, folder creation, open, fcntl and close. Each captures the
// shared script, which keeps it alive for as long as the gate keeps these functions.
LockSystem scripted(const std::shared_ptr<ScriptedLocks>& s) {
    return {[s](const std::filesystem::path&) {
                s->record("folder");
                return s->folderError;
            },
            [s](const char*, int flags, mode_t mode) {
                s->record("open");
                EXPECT_EQ(flags, O_RDWR | O_CREAT | O_CLOEXEC);
                EXPECT_EQ(mode, 0600u);
                if (s->openErrno) {
                    errno = s->openErrno;
                    return -1;
                }
                return 42;
            },
            [s](int fd, int command, struct flock* lock) {
                // Every lock call must cover the whole file: start 0 and length 0, counted from
                // the beginning.
                EXPECT_EQ(lock->l_whence, SEEK_SET);
                EXPECT_EQ(lock->l_start, 0);
                EXPECT_EQ(lock->l_len, 0);
                // Non-waiting F_SETLK is accepted only as an unlock. Any other command must be a
                // waiting write lock.
                if (command == F_SETLK) {
                    EXPECT_EQ(lock->l_type, F_UNLCK);
                    s->record("unlock " + std::to_string(fd));
                    return 0;
                }
                EXPECT_EQ(command, F_SETLKW);
                EXPECT_EQ(lock->l_type, F_WRLCK);
                s->record("lock");
                // For {EINTR, EINTR, 0}, the first two calls return -1 with errno EINTR and the
                // third returns 0, so three "lock" entries are recorded.
                int answer = 0;
                {
                    std::lock_guard guard(s->mutex);
                    if (!s->lockErrnos.empty()) {
                        answer = s->lockErrnos.front();
                        s->lockErrnos.pop_front();
                    }
                }
                if (answer) {
                    errno = answer;
                    return -1;
                }
                return 0;
            },
            [s](int fd) {
                s->record("close " + std::to_string(fd));
                return 0;
            }};
}

// acquire hands its result to the queue, and runNext must run that item for got to be filled. If
// nothing arrives, a default StartupGateError is returned so the caller's own checks fail instead
// of crashing.
Gate::Result acquireNow(const std::filesystem::path& folder, LockSystem system) {
    auto queue = std::make_shared<WaitingMainQueue>();
    std::optional<Gate::Result> got;
    Gate::acquire([&](Gate::Result r) { got = std::move(r); }, queue, folder, std::move(system));
    EXPECT_TRUE(queue->runNext());
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : Gate::Result(StartupGateError{});
}

TEST(StartupGate, SystemCallOutcomes) {
    struct Case {
        const char* name;
        std::error_code folderError;
        int openErrno;
        std::deque<int> lockErrnos;
        std::optional<StartupGateError> error;
        std::vector<std::string> calls;
    };
    // Each case scripts the folder error, the open errno and the lock answers, then gives the
    // expected error (none means a held gate) and the exact call sequence. EINTR is retried
    // without closing. Any other lock error closes descriptor 42. A folder error stops before
    // open, and its domain is the error_code category's name.
    const std::vector<Case> cases = {
        {"interrupted twice, then held",
         {},
         0,
         {EINTR, EINTR, 0},
         std::nullopt,
         {"folder", "open", "lock", "lock", "lock"}},
        {"lock refused",
         {},
         0,
         {ENOLCK},
         StartupGateError{"LocalServiceStartupGate", ENOLCK,
                          "The local startup lock could not be acquired."},
         {"folder", "open", "lock", "close 42"}},
        {"interrupted, then refused",
         {},
         0,
         {EINTR, EDEADLK},
         StartupGateError{"LocalServiceStartupGate", EDEADLK,
                          "The local startup lock could not be acquired."},
         {"folder", "open", "lock", "lock", "close 42"}},
        {"cannot open",
         {},
         EACCES,
         {},
         StartupGateError{"LocalServiceStartupGate", EACCES,
                          "The local startup lock could not be opened."},
         {"folder", "open"}},
        {"no folder",
         std::error_code(ENOTDIR, std::generic_category()),
         0,
         {},
         StartupGateError{"generic", ENOTDIR,
                          "The folder “/cache/Tolvane” could not be created: Not a directory"},
         {"folder"}},
    };
    for (const auto& c : cases) {
        // A fresh script for each case keeps recorded calls and queued answers from leaking into
        // the next case.
        auto locks = std::make_shared<ScriptedLocks>();
        locks->folderError = c.folderError;
        locks->openErrno = c.openErrno;
        locks->lockErrnos = c.lockErrnos;
        auto result = acquireNow("/cache/Tolvane", scripted(locks));
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<StartupGateError>(result)) << c.name;
            EXPECT_EQ(std::get<StartupGateError>(result), *c.error) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Gate>>(result)) << c.name;
        }
        // The result is still alive here, so a held gate has not yet unlocked or closed, and the
        // list ends at "lock".
        EXPECT_EQ(locks->recorded(), c.calls) << c.name;
    }
}

// Two release() calls followed by destruction must unlock and close exactly once.
TEST(StartupGate, UnlocksAndClosesOnceHoweverReleased) {
    {
        auto locks = std::make_shared<ScriptedLocks>();
        auto gate = std::get<std::shared_ptr<Gate>>(acquireNow("/c", scripted(locks)));
        gate->release();
        gate->release();
        gate.reset();
        EXPECT_EQ(locks->count("unlock 42"), 1);
        EXPECT_EQ(locks->count("close 42"), 1);
    }
    {
        // A gate dropped without release() still unlocks before it closes.
        auto locks = std::make_shared<ScriptedLocks>();
        auto gate = std::get<std::shared_ptr<Gate>>(acquireNow("/c", scripted(locks)));
        gate.reset();  // dropped without release()
        EXPECT_EQ(locks->recorded(),
                  (std::vector<std::string>{"folder", "open", "lock", "unlock 42", "close 42"}));
    }
}

TEST(StartupGateThreads, ConcurrentReleasesCloseOnce) {
    // The race between the two releases only shows in some runs, so it is repeated 50 times.
    for (int round = 0; round < 50; ++round) {
        auto locks = std::make_shared<ScriptedLocks>();
        auto gate = std::get<std::shared_ptr<Gate>>(acquireNow("/c", scripted(locks)));
        std::thread other([gate] { gate->release(); });
        gate->release();
        other.join();
        EXPECT_EQ(locks->count("close 42"), 1);
    }
}

TEST(StartupGate, CreatesTheFolderAndAnEmptyPrivateFile) {
    TempFolder temp;
    // The intermediate folders "cache" and "deeper" do not exist yet, so the gate must create the
    // whole chain.
    const auto folder = temp.path() / "cache" / "deeper" / "Tolvane";
    // A fixed umask makes the checked modes depend only on what the gate requests. It is restored
    // right after acquiring so later tests keep the old one.
    const mode_t old = ::umask(022);
    auto gate = std::get<std::shared_ptr<Gate>>(acquireNow(folder, LockSystem::real()));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / Gate::fileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Size 0: the gate creates the lock file but writes nothing into it.
    EXPECT_EQ(st.st_size, 0);
}

TEST(StartupGate, LeavesAnExistingFileAsItIs) {
    TempFolder temp;
    // The existing content must survive both opening and release; the open flags checked earlier
    // include no truncation.
    temp.write("Tolvane/local-service-startup.lock", "left by someone\n");
    auto gate = std::get<std::shared_ptr<Gate>>(acquireNow(temp / "Tolvane", LockSystem::real()));
    gate->release();
    std::ifstream in(temp / "Tolvane/local-service-startup.lock");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "left by someone\n");
}

TEST(StartupGate, FilesystemFailures) {
    TempFolder temp;
    // A folder where the lock file should be: it cannot be opened for writing.
    std::filesystem::create_directories(temp / "a" / "Tolvane" / Gate::fileName);
    auto result = acquireNow(temp / "a" / "Tolvane", LockSystem::real());
    ASSERT_TRUE(std::holds_alternative<StartupGateError>(result));
    // Opening a directory for writing fails with EISDIR. That error is reported in the gate's own
    // domain with its open-failure message.
    EXPECT_EQ(std::get<StartupGateError>(result),
              (StartupGateError{Gate::errorDomain, EISDIR, Gate::openFailed}));
    // A file where the folder should be.
    temp.write("b/Tolvane", "");
    result = acquireNow(temp / "b" / "Tolvane", LockSystem::real());
    ASSERT_TRUE(std::holds_alternative<StartupGateError>(result));
    // Only the code is checked here, because the message contains the temporary path.
    EXPECT_EQ(std::get<StartupGateError>(result).code, ENOTDIR);
}

// Another process that takes the lock on the same file and holds it until told.
class OtherProcess {
  public:
    // "down" carries commands from parent to child, and "up" carries the child's 'h' once it holds
    // the lock. The constructor blocks until that byte arrives or the child exits.
    explicit OtherProcess(const std::filesystem::path& file) {
        int down[2], up[2];
        EXPECT_EQ(::pipe(down), 0);
        EXPECT_EQ(::pipe(up), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the test process has threads.
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // Any early exit closes the child's copy of up[1]. The parent has already closed its
            // own copy, so the parent's read sees end of file and held_ stays false.
            if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(2);
            char c = 'h';
            if (::write(up[1], &c, 1) != 1) ::_exit(3);
            // After 'r' the child unlocks, then blocks on a second read so that the process stays
            // alive without holding the lock.
            if (::read(down[0], &c, 1) == 1 && c == 'r') {
                lock.l_type = F_UNLCK;
                ::fcntl(fd, F_SETLK, &lock);
                ::read(down[0], &c, 1);  // stays alive, no longer holding the lock
            }
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild_ = down[1];
        char c = 0;
        held_ = ::read(up[0], &c, 1) == 1 && c == 'h';
        ::close(up[0]);
    }
    // Kills and reaps the child unconditionally, whether or not it still holds the lock.
    ~OtherProcess() {
        ::close(toChild_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    void release() { EXPECT_EQ(::write(toChild_, "r", 1), 1); }
    // SIGKILL gives the child no chance to unlock. The kernel drops a dead process's record locks,
    // which the killed-holder test relies on.
    void killHard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool held_ = false;
};

// The real calls, noting which thread waits and how often it asked.
struct WatchedLocks {
    // waiter is the kernel thread id of the last thread that began a waiting lock. waits counts
    // those calls, so a retry after a signal shows up as 2.
    std::atomic<pid_t> waiter{0};
    std::atomic<int> waits{0};
};

LockSystem watched(const std::shared_ptr<WatchedLocks>& w) {
    auto system = LockSystem::real();
    auto real = system.fcntl;
    system.fcntl = [w, real](int fd, int command, struct flock* lock) {
        if (command == F_SETLKW) {
            // The thread id, not the process id, is needed for the /proc task path and for tgkill.
            w->waiter = static_cast<pid_t>(::syscall(SYS_gettid));
            ++w->waits;
        }
        return real(fd, command, lock);
    };
    return system;
}

// True once the thread sits in fcntl (by the kernel's own account).
bool blockedInFcntl(pid_t thread) {
    // The first field of this file is the number of the system call the thread is blocked in. Any
    // other content fails to parse as a number, which yields false.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_fcntl;
}

// An empty handler lets SIGUSR1 interrupt a blocking call without ending the process.
void onSignal(int) {}

class TwoProcesses : public ::testing::Test {
  protected:
    // Starts acquiring while `other` holds the lock; true once our worker waits in the kernel.
    bool startWaiting() {
        Gate::acquire([this](Gate::Result r) { got = std::move(r); }, queue, temp.path(),
                      watched(locks));
        // Polls until the worker is actually blocked inside fcntl, not merely about to call it.
        return eventually([&] { return locks->waiter && blockedInFcntl(locks->waiter); });
    }
    bool arrivesHeld() {
        // Runs the delivered callback. The result is true only if it holds a gate.
        if (!queue->runNext()) return false;
        return got && std::holds_alternative<std::shared_ptr<Gate>>(*got);
    }

    TempFolder temp;
    std::shared_ptr<WaitingMainQueue> queue = std::make_shared<WaitingMainQueue>();
    std::shared_ptr<WatchedLocks> locks = std::make_shared<WatchedLocks>();
    std::optional<Gate::Result> got;
};

TEST_F(TwoProcesses, WaitsUntilTheOtherReleases) {
    OtherProcess other(temp / Gate::fileName);
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(startWaiting());
    // Nothing is delivered while the other process still holds the lock.
    EXPECT_EQ(queue->pending(), 0u);
    other.release();
    EXPECT_TRUE(arrivesHeld());
}

TEST_F(TwoProcesses, TheSystemReleasesForAKilledHolder) {
    OtherProcess other(temp / Gate::fileName);
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(startWaiting());
    other.killHard();
    EXPECT_TRUE(arrivesHeld());
}

TEST_F(TwoProcesses, ASignalDoesNotEndTheWait) {
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: the wait is interrupted
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    OtherProcess other(temp / Gate::fileName);
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(startWaiting());
    ::syscall(SYS_tgkill, ::getpid(), locks->waiter.load(), SIGUSR1);
    EXPECT_TRUE(eventually([&] { return locks->waits >= 2 && blockedInFcntl(locks->waiter); }));
    EXPECT_EQ(queue->pending(), 0u);
    other.release();
    EXPECT_TRUE(arrivesHeld());
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(TwoProcesses, TheOtherWaitsWhileWeHold) {
    // The lock is held by this process, so the probe must run in a child: fcntl record locks
    // belong to a process, and a second request from this process would be granted.
    auto gate = std::get<std::shared_ptr<Gate>>(acquireNow(temp.path(), LockSystem::real()));
    // A second process asking without waiting is refused while we hold the lock.
    auto tryLock = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open((temp / Gate::fileName).c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Only a child that exited normally with status 0 got the lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(tryLock());
    gate->release();
    // Once released, the other process's non-waiting lock is granted.
    EXPECT_TRUE(tryLock());
}

}  // namespace
}  // namespace tolvane::shells

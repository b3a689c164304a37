#include "shells/runtime_process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace tolvane::shells {

namespace {
// A chatty runtime runs on while the shell is busy elsewhere for a moment, and each wake-up
// of the shell takes much at once.
constexpr int pipeSize = 1024 * 1024;
constexpr std::size_t readSize = 256 * 1024;
}  // namespace

struct RuntimeProcess::State {
    GSubprocess* process = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    int output = -1;   // read end of the child's stdout and stderr, non-blocking
    int watcher = -1;  // write end of the watcher's pipe
    guint reader = 0;
    RuntimeHandlers handlers;
    std::vector<char> buffer = std::vector<char>(readSize);

    ~State() {
        if (reader) g_source_remove(reader);
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (process) g_object_unref(process);
        if (watcher >= 0) ::close(watcher);
    }

    // One read of what is there: a chunk, or false at the end of the output (or an error).
    bool readOnce(bool& more) {
        const ssize_t n = ::read(output, buffer.data(), buffer.size());
        if (n > 0) {
            more = true;
            handlers.output(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            return true;
        }
        more = false;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    void stopReading() {
        if (reader) g_source_remove(reader);
        reader = 0;
    }
};

namespace {

using Shared = std::shared_ptr<RuntimeProcess::State>;

void freeShared(gpointer data) {
    delete static_cast<Shared*>(data);
}

gboolean onReadable(int, GIOCondition, gpointer data) {
    Shared state = *static_cast<Shared*>(data);
    bool more = false;
    if (state->readOnce(more)) return G_SOURCE_CONTINUE;
    state->reader = 0;  // the end of the output: the source goes with this return
    return G_SOURCE_REMOVE;
}

void onExited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Shared> held(static_cast<Shared*>(data));
    GError* error = nullptr;
    g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) return;
    Shared state = *held;
    // What the child wrote before it ended comes first; a descendant that still holds the
    // pipe cannot keep us here for longer than the pipe holds.
    if (state->reader) {
        int budget = ::fcntl(state->output, F_GETPIPE_SZ);
        if (budget <= 0) budget = pipeSize;
        bool more = true;
        while (more && budget > 0 && state->reader) {
            if (!state->readOnce(more)) {
                state->stopReading();
                break;
            }
            budget -= static_cast<int>(readSize);
        }
    }
    state->handlers.ended();
}

// The runtime must not outlive its shell, however the shell ends, and gets one SIGTERM for
// it. The parent-death signal would come again each time another of the shell's threads
// took the child over while the shell ends, so a watcher of one thread, orphaned at once,
// waits instead for the shell's whole end (a pidfd of the shell). The runtime tells the
// watcher its pid through a pipe before it execs, so even a shell that died right after the
// spawn is seen; the shell writes one more byte there once it has signalled the runtime
// itself, and the watcher then stands down. Only a runtime whose shell ended without that
// byte (a crash, a kill) gets the watcher's SIGTERM. Returns the pipe's write end, which
// stays open for the shell's life, or -1 with errno set.
int watchForTheShellsEnd() {
    const int shell = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
    if (shell < 0) return -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(shell);
        errno = error;
        return -1;
    }
    // _Fork runs no fork handler in the copy of the shell's threaded process, and leaves the
    // copy to async-signal-safe calls only.
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        if (::_Fork() == 0) {
            sigset_t all;
            ::sigfillset(&all);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
            ::dup2(ends[0], 0);
            ::dup2(shell, 1);
            ::syscall(SYS_close_range, 2u, ~0u, 0u);
            pid_t pid = 0;
            // Nothing to watch when the shell gave up before the runtime's exec.
            if (::syscall(SYS_read, 0, &pid, sizeof pid) != sizeof pid) ::_exit(0);
            const int runtime = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
            pollfd ended{1, POLLIN, 0};
            while (::syscall(SYS_ppoll, &ended, 1, nullptr, nullptr, 0) < 0 && errno == EINTR) {
            }
            // The shell has ended: its byte is in the pipe now, or never will be.
            ::fcntl(0, F_SETFL, O_NONBLOCK);
            char signalled = 0;
            if (::syscall(SYS_read, 0, &signalled, 1) == 1) ::_exit(0);
            // Nothing when the runtime has ended already.
            if (runtime >= 0) ::syscall(SYS_pidfd_send_signal, runtime, SIGTERM, nullptr, 0u);
        }
        ::_exit(0);
    }
    const int error = errno;
    ::close(shell);
    ::close(ends[0]);
    if (middle < 0) {
        ::close(ends[1]);
        errno = error;
        return -1;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return ends[1];
}

// Runs in the child between fork and exec: tells the watcher who to signal. The pipe is
// closed at exec.
void childSetup(gpointer guard) {
    const pid_t self = ::getpid();
    [[maybe_unused]] const ssize_t told = ::write(GPOINTER_TO_INT(guard), &self, sizeof self);
}

}  // namespace

std::variant<std::unique_ptr<RuntimeProcess>, std::string> RuntimeProcess::start(
    const RuntimeLaunch& launch, RuntimeHandlers handlers) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
        G_SUBPROCESS_FLAGS_STDERR_MERGE));
    std::vector<std::string> variables;
    for (const auto& [name, value] : launch.environment) variables.push_back(name + "=" + value);
    std::vector<const char*> environ;
    for (const auto& v : variables) environ.push_back(v.c_str());
    environ.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, const_cast<char**>(environ.data()));
    g_subprocess_launcher_set_cwd(launcher, launch.workingFolder.c_str());
    const int guard = watchForTheShellsEnd();
    if (guard < 0) {
        const std::string message =
            std::string("cannot watch the program: ") + std::strerror(errno);
        g_object_unref(launcher);
        return message;
    }
    g_subprocess_launcher_set_child_setup(launcher, childSetup, GINT_TO_POINTER(guard), nullptr);
    std::vector<const char*> argv{launch.executable.c_str()};
    for (const auto& a : launch.arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process) {
        ::close(guard);  // the watcher ends without a runtime
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return message;
    }
    auto state = std::make_shared<State>();
    state->process = process;
    state->watcher = guard;
    state->handlers = std::move(handlers);
    state->output =
        g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process)));
    ::fcntl(state->output, F_SETFL, ::fcntl(state->output, F_GETFL) | O_NONBLOCK);
    ::fcntl(state->output, F_SETPIPE_SZ, pipeSize);  // a smaller pipe still works
    state->reader = g_unix_fd_add_full(G_PRIORITY_DEFAULT, state->output,
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       onReadable, new Shared(state), freeShared);
    g_subprocess_wait_async(process, state->cancellable, onExited, new Shared(state));
    return std::unique_ptr<RuntimeProcess>(new RuntimeProcess(state));
}

RuntimeProcess::~RuntimeProcess() {
    state_->stopReading();
    g_cancellable_cancel(state_->cancellable);
}

void RuntimeProcess::stopReading() {
    state_->stopReading();
}

void RuntimeProcess::closeInput() {
    if (GOutputStream* input = g_subprocess_get_stdin_pipe(state_->process))
        g_output_stream_close(input, nullptr, nullptr);
}

void RuntimeProcess::signalTerminate() {
    g_subprocess_send_signal(state_->process, SIGTERM);
    // The watcher stands down: the runtime has had its signal. Written after the signal, so
    // that a shell that dies in between leaves no runtime behind.
    const char signalled = 1;
    [[maybe_unused]] const ssize_t told = ::write(state_->watcher, &signalled, 1);
}

int RuntimeProcess::pid() const {
    const char* id = g_subprocess_get_identifier(state_->process);
    return id ? std::atoi(id) : 0;
}

}  // namespace tolvane::shells

#pragma once
// System calls made to fail, or watched, through a seccomp filter. A filter stays for the rest
// of the process: install one only in a child process (a death test).
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tolvane::testing {

// From here on the system call `number` fails with `error`; with `flags`, only the calls whose
// argument `argument` has all of those bits set.
inline bool failSystemCall(int number, int error, unsigned argument = 0, std::uint32_t flags = 0) {
    const std::uint32_t low = offsetof(seccomp_data, args) + 8 * argument;  // little-endian
    const std::uint8_t toAllow = flags ? 4 : 1;
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, toAllow),
    };
    if (flags) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low));
        program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K,
                               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xFFFF)));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Decides a watched system call before it runs, on the thread that makes it and as a signal
// handler (only async-signal-safe work): 0 lets it run, an error number fails it with that.
using SystemCallJudge = int (*)(long number, const long* args);

namespace detail {

// Carried in the sixth argument of a watched call made again from the handler, which the
// filter then lets through. None of the watched calls takes six arguments.
inline constexpr std::uint32_t passMark = 0x7A11'0C0D;
inline SystemCallJudge judge = nullptr;

inline void onTrappedCall(int, siginfo_t* info, void* context) {
    const int saved = errno;
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long args[6] = {registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                          registers[REG_R10], registers[REG_R8],  registers[REG_R9]};
    const long number = info->si_syscall;
    if (const int error = judge(number, args)) {
        registers[REG_RAX] = -error;
    } else {
        const long result =
            ::syscall(number, args[0], args[1], args[2], args[3], args[4], long{passMark});
        registers[REG_RAX] = result == -1 ? -errno : result;
    }
    errno = saved;
}

}  // namespace detail

// From here on, on every thread, each of the system calls `numbers` first goes to `judge`.
// x86-64 only.
inline bool watchSystemCalls(std::initializer_list<long> numbers, SystemCallJudge judge) {
    detail::judge = judge;
    struct sigaction action {};
    action.sa_sigaction = &detail::onTrappedCall;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
    // Each watched number jumps to the check of the mark; anything else runs.
    const auto count = static_cast<std::uint8_t>(numbers.size());
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::uint8_t index = 0;
    for (long number : numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number),
                                   static_cast<std::uint8_t>(count - index), 0));
        ++index;
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * 5));  // low half
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, detail::passMark, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace tolvane::testing

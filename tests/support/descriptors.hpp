#pragma once
// Uses up the process's file descriptors, as a flood of connections does, until given back.
// Meant for a child process (a death test): the lowered limit stays after release.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tolvane::testing {

class ExhaustedDescriptors {
  public:
    // The limit is lowered first so that filling the table is quick.
    explicit ExhaustedDescriptors(rlim_t limit = 256) {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = std::min(r.rlim_cur, limit);
        ::setrlimit(RLIMIT_NOFILE, &r);
        held_.reserve(limit);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~ExhaustedDescriptors() { release(); }
    ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
    ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

    // True when the table filled up (the last open failed with EMFILE).
    bool full() const { return full_; }
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
    }

  private:
    std::vector<int> held_;
    bool full_ = false;
};

}  // namespace tolvane::testing

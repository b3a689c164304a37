#pragma once
// The runtime child of a shell on GSubprocess: standard output and error on one pipe read
// on the main loop as they arrive, standard input a pipe that is never written, and the
// child's end reported after the output it left in the pipe. A child whose shell ends
// without having signalled it (a crash, a kill) gets the terminate signal then.
#include <memory>
#include <string>
#include <variant>

#include "shells/shell_core.hpp"

namespace tolvane::shells {

class RuntimeProcess {
  public:
    // Starts the runtime from the main thread; the error's description when it cannot.
    static std::variant<std::unique_ptr<RuntimeProcess>, std::string> start(
        const RuntimeLaunch& launch, RuntimeHandlers handlers);
    ~RuntimeProcess();
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    void stopReading();
    // The child sees the end of its standard input.
    void closeInput();
    // The terminate signal while the child runs; nothing once it has ended. Either way the
    // child gets no other from the shell's end.
    void signalTerminate();
    int pid() const;

    struct State;

  private:
    explicit RuntimeProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::shells

#include <iostream>
#include <string>
#include <vector>

#include "Base/StandardStreams.hpp"
#include "CLIRunner.hpp"

int main(int argc, char** argv) {
    const auto closed = sayloom::platform::openNullDeviceOnClosedStandardStreams();
    std::ios::sync_with_stdio(false);
    // A standard output that was closed takes nothing: the run ends as one
    // whose output could not be written, as it did before the null device
    // stood in for it.
    if (closed.output) std::cout.setstate(std::ios::badbit);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    sayloom::CLIRunner runner(sayloom::platform::processEnvironment(), std::cout, std::cerr);
    int status = runner.run(arguments);
    // Output that never arrived is no success (a full disk, a closed descriptor).
    std::cout.flush();
    if (!std::cout && status == 0) {
        std::cerr << "Error (error): Failed to write the output.\n";
        return 1;
    }
    return status;
}

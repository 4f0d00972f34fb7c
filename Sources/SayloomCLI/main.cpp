#include <iostream>
#include <string>
#include <vector>

#include "CLIRunner.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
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

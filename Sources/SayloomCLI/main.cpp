#include <iostream>
#include <string>
#include <vector>

#include "CLIRunner.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    sayloom::CLIRunner runner(sayloom::platform::processEnvironment(), std::cout, std::cerr);
    return runner.run(arguments);
}

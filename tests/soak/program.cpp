#include "tests/soak/program.hpp"

namespace soak {

ProgramInputs& program_inputs() {
    static ProgramInputs inputs;
    return inputs;
}

std::string out_path(std::string_view name) { return platform::join_path(program_inputs().settings.out, name); }

InterruptState& interrupt_state() {
    static InterruptState* state = new InterruptState;  // never destroyed: an interrupt may come at exit
    return *state;
}

}  // namespace soak

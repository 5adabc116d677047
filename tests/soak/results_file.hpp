// results.json, written beside history.jsonl for programs to read.
#pragma once

#include <string>

#include "tests/soak/history.hpp"
#include "tests/soak/verdict.hpp"

namespace soak {

// results.json: the settings, the seed, the tally, every anomaly and every
// marker shown, and the verdict.
std::string results_json(const Verdict& v, const History& h);

}  // namespace soak

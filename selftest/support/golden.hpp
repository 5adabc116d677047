// Golden outputs: what a run of one of our programs writes, kept as files
// (golden/<suite>/<case>.out for stdout, <case>.err for stderr; no .err file
// means stderr stays empty) and compared after one shared mask.
//
// UPDATE_GOLDEN=1 in the environment rewrites the files from the real runs
// (masked) instead of comparing, for review with `git diff`.
#pragma once

#include <string>

namespace golden {

// Replaces what differs from run to run, or from platform to platform, by
// fixed marks:
//   ' (<id>) panicked at FILE:<l>:<c>:   thread id, line and column
//   ' (<id>) panicked at <unknown>:      thread id
//   finished in <s>s, time="<t>"         seconds of the run, of a JUnit case
//   <token>, <name>                      the race's message token, listener name
//   <file not found>                     this platform's text for a missing file
std::string mask(const std::string& text);

// Compares mask(out) and mask(err) with golden/<suite>/<name>.out and .err.
// A source path in a failure header is in the files with '/', here with the
// platform's separator.
void expect_outputs(const std::string& suite, const std::string& name, const std::string& out,
                    const std::string& err);

// The same for stdout alone.
void expect_stdout(const std::string& suite, const std::string& name, const std::string& out);

}  // namespace golden

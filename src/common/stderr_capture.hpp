// Standard error of the shell and of every process it starts, through one limiter. The engine's
// web and network processes, its media framework and the shell's helpers inherit descriptor 2 and
// write to it directly; once it is a pipe that a thread of the shell reads, their lines pass the
// same limiter as the shell's own, grouped by their template.
#pragma once

namespace kurlo::diag {

// Makes descriptor 2 a pipe that one thread of this process reads. Each line read goes through
// the standard-error channel as another process's line, to a private copy of what descriptor 2 was
// (close-on-exec), where the channel writes the shell's own lines directly. A fatal signal, or the
// end of the process, first forwards what is still in the pipe. Call it first, before any thread
// starts and any line is written. Answers whether descriptor 2 is now the pipe.
bool capture_standard_error();

}  // namespace kurlo::diag

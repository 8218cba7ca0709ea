// Descriptors 0, 1 and 2 held open for the whole process. A launcher may start the shell without
// some of them; the first file, socket or pipe the process opens would then take that number, and
// whatever is written to standard error (by the shell, GLib or the engine's processes, which
// inherit it) would land in it: in the X connection, it hangs the shell for good.
#pragma once

namespace kurlo {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, for reading and writing and
// without close-on-exec, so that the processes the shell starts find them too. Leaves open ones as
// they are. Only system calls, no allocation: it runs before the libraries' constructors. Answers
// whether all three are open now.
bool open_standard_descriptors() noexcept;

}  // namespace kurlo

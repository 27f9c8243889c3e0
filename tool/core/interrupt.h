// Ctrl-C and SIGTERM: work in progress stops, temporary files are removed, and
// the tool then dies of the signal as a shell expects, within a fraction of a
// second even when a call into the host or the add-on is still running.
#pragma once

#include <string>

namespace tool {

// Blocks the signals in every thread started from now on and starts the one
// thread that waits for them. Call before any other thread starts.
void interrupt_install();
bool interrupt_requested();
// Re-raises the signal that stopped the work, if one did.
void interrupt_finish();

// Temporary outputs to remove if the work cannot stop in time on its own.
void interrupt_track_file(const std::string& path);
void interrupt_forget_file(const std::string& path);

}  // namespace tool

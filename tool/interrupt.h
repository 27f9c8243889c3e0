// Ctrl-C: work in progress stops, temporary files are removed, and the tool
// then dies of the signal as a shell expects.
#pragma once

namespace tool {

void interrupt_install();
bool interrupt_requested();
// Re-raises the signal that stopped the work, if one did.
void interrupt_finish();

}  // namespace tool
